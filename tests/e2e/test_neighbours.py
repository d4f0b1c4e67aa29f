"""Beside other plugins: another plugin's hooks on our code (MinHook, hand-written jumps) and the plugin
installed twice in one game (tests/game: --minhook-first, --foreign-jump, minhook-on, --also-load)."""
import re

import pytest

from conftest import SHIPPED_INI, fully_on

LANES = ("0.5", "2", "3", "4")
WIDE = ("resolution", "2560", "1080")


@pytest.mark.parametrize("second", ["scripts\\Tarvosa.asi", "Tarvosa2.asi"], ids=["in-scripts", "renamed"])
def test_a_second_copy_does_nothing_and_says_so_beside_the_first_ones_log(game, second):
    ini = fully_on(SHIPPED_INI.read_text())
    game.install(ini=ini)
    if second.startswith("scripts"):
        game.install(subdir="scripts", ini=ini)
    else:
        (game.folder / second).write_bytes((game.folder / "Tarvosa.asi").read_bytes())
    alone = game.run(*WIDE, "fov", *LANES)
    run = game.run(*WIDE, "fov", *LANES, options=("--also-load", second))
    assert run.report["further plugin loaded"] == "yes"
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert run.report["plugin threads alive"] == "0"
    # The first copy's log, whole: one header, every address line, no failure.
    assert run.log.count("Tarvosa v0.0.3") == 1
    assert sorted(t for t in run.texts() if "Address is" in t) == sorted(
        t for t in alone.texts() if "Address is" in t)
    assert not [t for t in run.texts() if "failed" in t]
    # Each hook once: the second copy hooked nothing over the first one's hooks.
    assert run.report["fov 1"] == alone.report["fov 1"] == "1 2 3 4"
    note = (game.folder / "Tarvosa.second-copy.log").read_bytes().decode("utf-8")
    said = re.fullmatch(
        r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[warning\] Tarvosa v0\.0\.3: (.+) did nothing: another copy, "
        r"(.+), is already running in this game\. Keep one copy only\.\r\n", note)
    assert said, note
    assert said.group(1).endswith("\\game\\" + second) and said.group(2).endswith("\\game\\Tarvosa.asi"), note


def failures(run):
    return [t for t in run.texts() if "failed" in t]


@pytest.fixture
def all_on(game):
    return game.install(ini=fully_on(SHIPPED_INI.read_text()))


def require_minhook(run):
    if run.report["minhook on"] == "unavailable":
        pytest.skip("the stand-in game was built without MinHook (../shared/third_party/minhook is missing)")
    assert run.report["minhook on"] == "yes", run.stdout


@pytest.mark.parametrize("options", [
    ("--minhook-first", "fov"),
    ("--foreign-jump", "fov", "e9"),
    ("--foreign-jump", "fov", "ff25"),
], ids=["minhook", "e9-by-hand", "ff25-by-hand"])
def test_another_plugins_jump_over_a_pattern_fails_that_fix_only(all_on, options):
    alone = all_on.run()
    run = all_on.run(*WIDE, "hudsize", "1920", "1080", options=options)
    if options[0] == "--minhook-first":
        require_minhook(run)
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert failures(run) == ["FOV: Cutscene Ultrawide: Pattern scan failed."]
    assert sorted(t for t in run.texts() if "Address is" in t) == sorted(
        t for t in alone.texts() if "Address is" in t and not t.startswith("FOV:"))
    assert run.report["game"] == "still running"


# The cutscene camera's first hook point, where the other plugin's MinHook hook goes too (on our jump).
UNFIXED, FIXED = "0.5 2 3 4", "1 2 3 4"


@pytest.mark.parametrize("ours_out_first", [True, False], ids=["ours-out-first", "theirs-out-first"])
@pytest.mark.parametrize("live", [False, True], ids=["quiet", "with-game-threads"])
def test_another_plugins_hook_over_ours_and_unloads_in_either_order(all_on, ours_out_first, live):
    steps = ["minhook-on", "fov", *WIDE, "fov", *LANES, "minhook-passes"]
    if ours_out_first:
        steps += ["unload", "fov", *LANES, "minhook-passes", "minhook-off", "minhook-passes"]
    else:
        steps += ["minhook-off", "minhook-passes", "fov", *LANES, "unload"]
    steps += ["fov", *LANES, "minhook-passes", "live-once"]
    # Game threads run through every hook point all along (their own resolution changes make the lanes
    # they see vary: only what holds whatever the shape is checked then).
    options = ("--keep-code", "--live", "4") if live else ("--keep-code",)
    run = all_on.run(*steps, *(("live-run", "200") if live else ()), options=options)
    require_minhook(run)
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert run.report["unloaded"] == "yes" and run.report["minhook off"] == "yes"
    assert ("left in place: another plugin's hook lies over it" in run.log) == ours_out_first
    if ours_out_first:
        assert "FOV: Cutscene Ultrawide: Hook at game.exe+" in run.log
    assert run.report["live once failures"] == "0"
    assert run.report["game"] == "still running"
    if live:
        assert int(run.report["live passes"]) > 0
        assert run.report["live failures"] == "0", run.report["live first failure"]
        return
    fov, passes = run.all("fov 1"), [int(p) for p in run.all("minhook passes")]
    assert fov[0] == FIXED and passes[0] >= 1, "both hooks ran: ours fixed the lanes"
    if ours_out_first:
        assert fov[1] == UNFIXED and passes[1] > passes[0], "theirs still runs, through what ours left"
    else:
        assert fov[1] == FIXED, "ours alone"
    assert fov[2] == UNFIXED and passes[-1] == passes[-2], "neither hook is left in the game's way"
