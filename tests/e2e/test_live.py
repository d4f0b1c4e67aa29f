"""Start-up while the game runs: game threads pass every hook point and patched site in tight loops from
before the plugin loads until after its worker has ended, while the output resolution keeps changing and
short-lived game threads are created and end all the while, beside game threads that only wait, with a
second copy of the intro routine that must stay as it is (game.exe --live, --idle-threads, --intro-copy,
tests/game/live.cpp and live_probes.cpp)."""
import re

import pytest

from conftest import SHIPPED_INI, Game, fully_on

THREADS = 4
IDLE_THREADS = 8
SPAWNERS = 2  # live.cpp: each keeps three short-lived game threads going
RUN_MS = 3000

# One probe per hook point (22) and per site patched in place (3), as live_probes.cpp registers them.
PROBES = [
    "current-resolution", "resolution-string", "resolution-window", "resolution-index", "resolution-internal",
    "fov-1", "fov-2", "movies",
    "hud-realtime", "hud-reschange", "hud-size", "hud-mouse1", "hud-mouse2",
    "lod-bg", "lod-terrain", "lod-char", "lod-far", "lod-near", "lod-parts", "lod-hlod",
    "frameskip", "fps-target", "menu-input",
    "intro-skip", "framegen",
]
# Probes whose game value the plugin leaves alone: its callback there only reads (current resolution), or
# the probe's lookup is not in the custom mode (index).
NEVER_CHANGED = {"current-resolution", "resolution-index"}
# Probes whose fixed value differs from the game's whatever the display shape.
ALWAYS_CHANGED = {"hud-size", "lod-bg", "lod-terrain", "lod-char", "lod-far", "lod-near", "lod-parts",
                  "lod-hlod", "fps-target", "framegen", "intro-skip"}

ADDRESS_LABELS = [
    "Intro Skip: Logos", "Resolution String", "Resolution List: Window", "Resolution List: Internal",
    "Current Resolution", "FOV: Cutscene Ultrawide", "Movies",
    "HUD: Objects: Realtime", "HUD: Objects: Res Change", "HUD: Size", "HUD: Mouse Input: 1",
    "HUD: Mouse Input: 2",
    "LOD: Background Mesh Quality", "LOD: Terrain Quality", "LOD: Character Draw Distance",
    "LOD: Model Draw Distance: Far", "LOD: Model Draw Distance: Near", "LOD: Parts Draw Distance",
    "LOD: HLOD Draw Distance",
    "Framerate: Menu Framegen", "Framerate: Frameskip", "Framerate: Dynamic FPS: Setting",
    "Framerate: Dynamic FPS: Target", "Framerate: Menu Input",
]

LINE = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(info|warning|error)\] (.*)")
FLOAT = r"\d+(\.\d+)?(e[+-]?\d+)?"
ADDRESS = re.compile(r"(.+): Address is game\.exe\+[0-9a-f]+")
# Every message the plugin writes in this run, as a form.
KNOWN = [re.compile(form) for form in [
    r"-{10}",
    r"Tarvosa v\d+\.\d+\.\d+",
    r"Log File: .+\\Tarvosa\.log",
    r"Module Name: game\.exe",
    r"Module Path: .+\\",
    r"Module Address: 0x[0-9a-f]+",
    r"Module Timestamp: \d+",
    r"Config File: .+\\Tarvosa\.ini",
    r"Config Parse: \[[A-Za-z ]+\]: [A-Za-z]+ = [\w.]+",
    r"Resolution List: Replaced 3840x2160 with 2560x1080",
    r"Resolution String: Replaced 3840 x 2160 with 2560 x 1080",
    r"Current Resolution: Resolution: \d+x\d+",
    rf"Current Resolution: (fAspectRatio|fAspectMultiplier|fHUDWidth|fHUDHeight|fHUDWidthOffset"
    rf"|fHUDHeightOffset): {FLOAT}",
]]
SEEN = re.compile(r"unfixed (\d+) fixed (\d+) partly (\d+) wrong (\d+)")


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    game = Game(tmp_path_factory.mktemp("live") / "game")
    game.install(ini=fully_on(SHIPPED_INI.read_text()))
    options = ("--intro-copy", "--idle-threads", IDLE_THREADS, "--live", THREADS)
    return game.run("live-run", RUN_MS, "live-seen", options=options)


def seen(run):
    """{probe: {"unfixed": n, "fixed": n, "partly": n, "wrong": n}} from the live-seen lines."""
    out = {}
    for key, value in run.reports:
        if key.startswith("live seen "):
            counts = SEEN.fullmatch(value)
            assert counts, value
            out[key[len("live seen "):]] = dict(zip(("unfixed", "fixed", "partly", "wrong"),
                                                    map(int, counts.groups())))
    return out


def test_game_threads_see_only_game_or_fixed_values(live):
    assert live.returncode == 0, live.stderr
    assert live.report["worker exit code"] == "1"
    assert live.report["live threads"] == str(THREADS)
    assert live.report["live probes"] == str(len(PROBES))
    assert int(live.report["live passes"]) > 0
    assert live.report["live failures"] == "0", live.report["live first failure"]
    assert live.report["live first failure"] == "none"
    assert live.report["game"] == "still running"


def test_short_lived_threads_come_and_go_through_the_hooks(live):
    assert live.report["idle threads"] == str(IDLE_THREADS)
    assert live.report["live spawners"] == str(SPAWNERS)
    # Created from before the plugin loads until the run ends: hundreds in a run, each a few passes long.
    assert int(live.report["live short-lived threads"]) >= 100, live.report["live short-lived threads"]
    short = int(live.report["live short-lived passes"])
    assert 0 < short < int(live.report["live passes"])
    # Every pass of every thread, long- or short-lived, is in the per-probe counts.
    total = sum(sum(c.values()) for c in seen(live).values())
    assert total == int(live.report["live passes"]) + int(live.report["live failures"])


def test_fixes_reach_the_running_game_threads(live):
    counts = seen(live)
    assert list(counts) == PROBES
    assert all(c["wrong"] == 0 for c in counts.values()), counts
    changed = [p for p, c in counts.items() if c["fixed"] + c["partly"] > 0]
    assert changed == [p for p in PROBES if p not in NEVER_CHANGED], counts
    # The threads ran before the plugin: some of them met the game's own code and values first.
    assert any(counts[p]["unfixed"] > 0 for p in ALWAYS_CHANGED), counts


def test_every_log_line_is_whole(live):
    assert not (live.folder / "Tarvosa.1.log").exists(), "the log must not rotate in this run"
    text = live.log_bytes.decode("utf-8")
    assert text.endswith("\r\n")
    lines = text[:-2].split("\r\n")
    addresses = []
    for line in lines:
        assert "\r" not in line and "\n" not in line, repr(line)
        parsed = LINE.fullmatch(line)
        assert parsed, repr(line)
        level, message = parsed.groups()
        assert level == "info", line
        address = ADDRESS.fullmatch(message)
        if address:
            addresses.append(address.group(1))
        else:
            assert any(form.fullmatch(message) for form in KNOWN), repr(line)
    assert sorted(addresses) == sorted(ADDRESS_LABELS)
    messages = [LINE.fullmatch(l).group(2) for l in lines]
    assert "Resolution String: Replaced 3840 x 2160 with 2560 x 1080" in messages  # from the game threads
    assert any(m.startswith("Current Resolution: Resolution: ") for m in messages)
