"""The game ends while the plugin starts, and the plugin is unloaded while the game goes on
(game.exe --exit-during-startup, --keep-code and unload, tests/game/exit.cpp).

A player who quits at the splash screen or a launcher that restarts the game calls ExitProcess while the
plugin's worker is still scanning and hooking: the worker is killed wherever it is, perhaps holding a lock
of the hook kit or with the game's other threads frozen, and the plugin's statics are destroyed after it.
Nothing may wait then: the process must end at once with the game's exit code, every time. These runs are
started by the stand-in game's launcher, and their exit code is the one Windows gives the game."""
import time

import pytest

from conftest import SHIPPED_INI, Game, fully_on

# Patterns whose code the plugin changes in place and never puts back: the intro stage bytes and the menu
# frame-generation jump (the resolution list it rewrites is data). Every other change is a hook, removed on unload.
PATCHED_IN_PLACE = {"intro-skip", "framegen"}
RUNS = 10
HANG_SECONDS = 30  # far beyond a start-up here; a run that has not ended by then hangs in ExitProcess


def changed(value):
    """{pattern: bytes} from a "code changed ..." report."""
    return {} if value == "none" else {k: int(v) for k, v in (p.split(":") for p in value.split())}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    game = Game(tmp_path_factory.mktemp("exit") / "game")
    game.install(ini=fully_on(SHIPPED_INI.read_text()))
    return game


@pytest.fixture(scope="module")
def unloaded(folder):
    return folder.run("unload", "live-once", options=("--keep-code",))


def test_unload_while_the_game_runs_takes_every_hook_out(unloaded):
    assert unloaded.returncode == 0, unloaded.stderr
    assert unloaded.report["worker exit code"] == "1"
    assert unloaded.report["unloaded"] == "yes"
    assert unloaded.report["plugin still loaded"] == "no"
    by_plugin = changed(unloaded.report["code changed by the plugin"])
    assert PATCHED_IN_PLACE < set(by_plugin), by_plugin
    assert len(by_plugin) > 15, by_plugin  # the hook sites of every fix
    after = changed(unloaded.report["code changed after unload"])
    assert after == {name: by_plugin[name] for name in PATCHED_IN_PLACE}, after
    # The game's code runs through every former hook point afterwards: a hook left behind would jump into
    # the unloaded plugin.
    assert unloaded.report["live once failures"] == "0"
    assert unloaded.report["game"] == "still running"


def exit_runs(folder, live):
    """RUNS runs that call ExitProcess at delays spread over the start-up, each with its own exit code."""
    options = ("--live", 4) if live else ()
    # The shortest of three whole start-ups: the first run in a fresh folder can take many times longer
    # (files not cached yet), and delays spread over that would mostly fall after the worker has ended.
    startups = []
    for _ in range(3):
        full = folder.run("live-run", 100, options=options)  # live-run stops the game threads before it ends
        assert full.returncode == 0, full.stderr
        startups.append(float(full.report["start-up ms"]))
    startup_ms = min(startups)
    runs = []
    for i in range(RUNS):
        delay = int(startup_ms * i / RUNS)
        code = 40 + i
        started = time.monotonic()
        run = folder.run("live-run", 100, options=options + ("--exit-during-startup", delay, code),
                         timeout=HANG_SECONDS, launched=True)
        runs.append((delay, code, time.monotonic() - started, run))
    return runs


@pytest.mark.parametrize("live", [False, True], ids=["quiet game", "live game threads"])
def test_exit_during_startup_ends_at_once_every_time(folder, unloaded, live):
    all_sites = len(changed(unloaded.report["code changed by the plugin"]))
    during = []
    for delay, code, seconds, run in exit_runs(folder, live):
        what = (f"exit after {delay} ms: {run.report.get('exit during start-up')}, {seconds:.1f} s, "
                f"exit code {run.returncode}\n{run.stdout}\n{run.stderr}")
        if "exit during start-up" in run.report:
            assert run.returncode == code, what
            assert "game" not in run.report, what
            during.append(int(run.report["exit during start-up"].split()[-2]))
        else:  # the worker had ended before the exit was due: the game goes on
            assert run.returncode == 0, what
            assert run.report["game"] == "still running", what
    assert len(during) >= RUNS // 2, during


# Where an exit by time lands depends on how fast each thread runs: on some machines every one of them comes
# after the hooks went in. These land where they are told: the game ends the process as the plugin's n-th
# thread starts, under the loader's lock that the plugin's freeze needs before it writes any hook.
EXIT_AT_THREAD = [(0, "as the worker starts"), (1, "as the worker's first thread starts")]


@pytest.mark.parametrize("live", [False, True], ids=["quiet game", "live game threads"])
@pytest.mark.parametrize("thread", [n for n, _ in EXIT_AT_THREAD], ids=[what for _, what in EXIT_AT_THREAD])
def test_exit_before_the_plugin_has_hooked_ends_at_once(folder, unloaded, live, thread):
    all_sites = len(changed(unloaded.report["code changed by the plugin"]))
    options = ("--live", 4) if live else ()
    code = 60 + thread
    run = folder.run("live-run", 100, options=options + ("--exit-as-plugin-thread-starts", thread, code),
                     timeout=HANG_SECONDS, launched=True)
    what = f"{run.report.get('exit during start-up')}, exit code {run.returncode}\n{run.stdout}\n{run.stderr}"
    assert run.returncode == code, what
    assert "game" not in run.report, what
    # Hooks go into the game together at the end of start-up: this exit came before that, as the worker
    # started or while it scanned or prepared them, holding its locks.
    assert int(run.report["exit during start-up"].split()[-2]) < all_sites, what


def test_unload_during_startup_waits_for_the_worker(folder):
    """A loader or tool that calls FreeLibrary at once after LoadLibrary: the plugin's worker holds the module
    until it has ended (it would otherwise die at its first instruction, in an unmapped plugin), then the
    plugin goes, with every hook it made."""
    run = folder.run("changed-code", "code-pages", "live-once", options=("--keep-code", "--unload-at-once"))
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.report["unloaded at once"] == "yes"
    assert run.report["worker exit code"] == "1"
    assert run.report["plugin threads alive"] == "0"
    assert run.report["plugin still loaded"] == "no"
    assert "Hook creation failed" not in run.log, "every fix made its hooks before the plugin went"
    assert set(changed(run.report["code changed now"])) == PATCHED_IN_PLACE, "every hook was taken out"
    assert run.report["changed code pages"] == "0"
    assert run.report["live once failures"] == "0"
    assert run.report["game"] == "still running"
