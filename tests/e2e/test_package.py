"""The player's package holds what a player installs, and its plugin runs in the game as shipped; the
maintainers' archive holds the debug file that belongs to that plugin."""
import os
import re
import subprocess
import zipfile
import zlib

from conftest import BUILD, SETTINGS_KEYS, SHIPPED_INI, SOURCE

# The package carries the version that the plugin writes into its log header.
VERSION = re.search(r'sFixVersion = "([^"]+)"', (SOURCE / "src" / "dllmain.cpp").read_text()).group(1)
OBJDUMP = os.environ.get("OBJDUMP", "x86_64-w64-mingw32-objdump")
OBJCOPY = os.environ.get("OBJCOPY", "x86_64-w64-mingw32-objcopy")
DEBUG_FILE = "Tarvosa.asi.debug"
MAX_PLUGIN_SIZE = 1_000_000  # bytes: what players download and keep in their game folder


def package_path(suffix=""):
    path = BUILD / f"Tarvosa-{VERSION}{suffix}.zip"
    assert path.exists(), path
    return path


def unpack(tmp_path):
    folder = tmp_path / "unpacked"
    for suffix in ("", "-debug"):
        with zipfile.ZipFile(package_path(suffix)) as z:
            z.extractall(folder)
    return folder


def section_names(path):
    headers = subprocess.run([OBJDUMP, "-h", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*\d+\s+(\S+)\s", headers, re.MULTILINE)


def test_package_holds_plugin_settings_and_player_text():
    with zipfile.ZipFile(package_path()) as z:
        assert sorted(z.namelist()) == ["README.txt", "Tarvosa.asi", "Tarvosa.ini"]
        assert z.read("Tarvosa.ini") == SHIPPED_INI.read_bytes()
        text = z.read("README.txt").decode()
        assert "Pattern scan failed." in text and "Tarvosa.log" in text
        assert "Hook creation failed." in text, "the failure line as the log writes it, on one line"


def test_packaged_plugin_loads_in_the_game(game, tmp_path):
    unpacked = unpack(tmp_path)
    game.install(plugin=unpacked / "Tarvosa.asi", ini=(unpacked / "Tarvosa.ini").read_bytes())
    run = game.run()
    assert run.report["worker exit code"] == "1"
    assert f"Tarvosa v{VERSION}" in run.texts()
    assert "Config Parse: [Dynamic FPS]: Frameskip = true" in run.texts()


def test_packaged_plugin_is_stripped_and_linked_to_its_debug_file(tmp_path):
    unpacked = unpack(tmp_path)
    plugin, debug = unpacked / "Tarvosa.asi", unpacked / DEBUG_FILE
    assert not [s for s in section_names(plugin) if s.startswith(".debug")]
    assert plugin.stat().st_size < MAX_PLUGIN_SIZE, plugin.stat().st_size
    # The debug link: the debug file's name, NUL-padded to 4 bytes, then the CRC-32 of its content.
    link = tmp_path / "debuglink"
    subprocess.run([OBJCOPY, f"--dump-section=.gnu_debuglink={link}", str(plugin), str(tmp_path / "copy")],
                   check=True)
    assert link.read_bytes().partition(b"\0")[0].decode() == DEBUG_FILE
    assert int.from_bytes(link.read_bytes()[-4:], "little") == zlib.crc32(debug.read_bytes())
    debug_sections = section_names(debug)
    assert ".debug_info" in debug_sections and ".debug_line" in debug_sections, debug_sections


def section_bytes(path, section, tmp_path):
    out = tmp_path / f"{path.parent.name}-{path.name}{section}"
    subprocess.run([OBJCOPY, f"--dump-section={section}={out}", str(path), str(tmp_path / "copy")], check=True)
    return out.read_bytes()


def test_packaged_plugin_is_the_tested_code(tmp_path):
    """Stripping leaves code and data as linked: the plugin that every other test loads is the one shipped."""
    packaged = unpack(tmp_path) / "Tarvosa.asi"
    for section in (".text", ".rdata", ".data", ".pdata", ".xdata", ".reloc"):
        assert section_bytes(packaged, section, tmp_path) == section_bytes(BUILD / "Tarvosa.asi", section, tmp_path)


def test_every_shipped_key_names_its_default():
    """Each key's remark (the nearest remark lines above it) names the value it has when missing."""
    lines = SHIPPED_INI.read_text().splitlines()
    section = None
    defaults = {(s, k): d for s, k, d in SETTINGS_KEYS}
    seen = set()
    for i, line in enumerate(lines):
        stripped = line.strip()
        if stripped.startswith("["):
            section = stripped[1:-1]
        elif "=" in stripped and not stripped.startswith(";"):
            key = stripped.split("=", 1)[0].strip()
            above = i - 1
            while above >= 0 and not lines[above].startswith(";"):
                above -= 1
            remark = []
            while above >= 0 and lines[above].startswith(";"):
                remark.insert(0, lines[above])
                above -= 1
            assert f"Default: {defaults[(section, key)]}" in " ".join(remark), (section, key, remark)
            seen.add((section, key))
    assert seen == set(defaults)
