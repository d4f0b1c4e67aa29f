"""The player's package holds what a player installs, and its plugin runs in the game as shipped."""
import re
import zipfile

from conftest import BUILD, SHIPPED_INI, SOURCE

# The package carries the version that the plugin writes into its log header.
VERSION = re.search(r'sFixVersion = "([^"]+)"', (SOURCE / "src" / "dllmain.cpp").read_text()).group(1)


def package_path():
    path = BUILD / f"Tarvosa-{VERSION}.zip"
    assert path.exists(), path
    return path


def test_package_holds_plugin_settings_and_player_text():
    with zipfile.ZipFile(package_path()) as z:
        assert sorted(z.namelist()) == ["README.txt", "Tarvosa.asi", "Tarvosa.ini"]
        assert z.read("Tarvosa.ini") == SHIPPED_INI.read_bytes()
        text = z.read("README.txt").decode()
        assert "Pattern scan failed." in text and "Tarvosa.log" in text


def test_packaged_plugin_loads_in_the_game(game, tmp_path):
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(package_path()) as z:
        z.extractall(unpacked)
    game.install(plugin=unpacked / "Tarvosa.asi", ini=(unpacked / "Tarvosa.ini").read_bytes())
    run = game.run()
    assert run.report["worker exit code"] == "1"
    assert f"Tarvosa v{VERSION}" in run.texts()
    assert "Config Parse: [Dynamic FPS]: Frameskip = true" in run.texts()
