"""Runs the plugin's lifetime cases in the stand-in game many times, several at once, each with a timeout,
and counts per case every hang (the run did not end in time), every crash (a wrong exit code) and every
other failure (the right exit code, a wrong report). Hangs and rare crashes at start-up, unload and exit
show under load, not in one quiet run.

Run it through scripts/stress.sh, which sets up the Wine prefix and server it runs under."""
import argparse
import concurrent.futures
import dataclasses
import math
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import sys
import threading
import time
from types import SimpleNamespace
from typing import Callable, Optional

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import BUILD, SHIPPED_INI, Game, Run, fully_on, launcher_args, never_started  # noqa: E402

WIDE = ("resolution", "2560", "1080")
LANES = ("fov", "0.5", "2", "3", "4")
UNHANDLED = "wine: Unhandled"
LIVE = ("--live", "4")  # four game threads through every hook point, and two that keep creating short-lived ones


def expect(run, key, value):
    """None when the game reported `key: value`, else what it reported instead."""
    got = run.report.get(key)
    return None if got == value else f"{key}: {got if got is not None else '(not reported)'}, not {value}"


def expect_all(run, *pairs):
    for key, value in pairs:
        wrong = expect(run, key, value)
        if wrong:
            return wrong
    return None


def started_and_ended(run):
    return expect_all(run, ("worker exit code", "1"), ("plugin threads alive", "0"), ("game", "still running"))


def live_clean(run):
    return expect_all(run, ("live failures", "0"), ("game", "still running"))


def unloaded(run):
    return expect_all(run, ("worker exit code", "1"), ("unloaded", "yes"), ("plugin still loaded", "no"),
                      ("live once failures", "0"), ("game", "still running"))


def unloaded_at_once(run):
    return expect_all(run, ("unloaded at once", "yes"), ("worker exit code", "1"), ("plugin threads alive", "0"),
                      ("plugin still loaded", "no"), ("live once failures", "0"), ("game", "still running"))


@dataclasses.dataclass
class Case:
    name: str
    what: str
    options: object  # a tuple, a function of the run's index, or None: an exit at a delay
    commands: tuple
    check: Callable  # (run, index) -> None when the report is right, else what is wrong
    exit_code: Callable = lambda run, index: 0  # the exit code the game must end with
    second_copy: bool = False
    unload: bool = False  # unloads while game threads run (the short form runs these)
    launched: bool = False  # started by the stand-in game's launcher: the exit code is the one Windows gives


def exit_delay(index, startup_ms):
    return int(startup_ms * (index % 10) / 10)


def exit_code_of(index):
    return 40 + index % 10


def exit_expected(run, index):
    return exit_code_of(index) if "exit during start-up" in run.report else 0


def exit_check(run, index):
    if "exit during start-up" in run.report:
        return "the game went on after its exit" if "game" in run.report else None
    return expect(run, "game", "still running")


def exit_at_thread_options(index):
    """The worker or its first thread, in a quiet game or a live one, by turns."""
    live = LIVE if index // 2 % 2 else ()
    return (*live, "--exit-as-plugin-thread-starts", str(index % 2), str(exit_code_of(index)))


def exit_at_thread_check(run, index):
    if "exit during start-up" not in run.report:
        return "the game did not end as the plugin's thread started"
    return exit_check(run, index)


def neighbour_steps(ours_out_first):
    steps = ["minhook-on", "fov", *WIDE, *LANES, "minhook-passes"]
    if ours_out_first:
        steps += ["unload", *LANES, "minhook-passes", "minhook-off", "minhook-passes"]
    else:
        steps += ["minhook-off", "minhook-passes", *LANES, "unload"]
    return (*steps, *LANES, "minhook-passes", "live-once", "live-run", "200")


def neighbour_check(ours_out_first):
    def check(run, index):
        wrong = unloaded(run) or expect(run, "minhook off", "yes") or live_clean(run)
        if wrong:
            return wrong
        left = "left in place: another plugin's hook lies over it" in run.log
        return None if left == ours_out_first else f"the left-in-place warning {'missing' if ours_out_first else 'written'}"
    return check


def second_copy_check(run, index):
    wrong = expect_all(run, ("further plugin loaded", "yes"), ("fov 1", "1 2 3 4")) or started_and_ended(run)
    if wrong:
        return wrong
    note = run.folder / "Tarvosa.second-copy.log"
    text = note.read_text(errors="replace") if note.exists() else ""
    return None if "did nothing: another copy" in text and text.count("\n") == 1 else f"second-copy note: {text!r}"


def cases(startup_ms):
    return [
        Case("startup", "start-up beside 40 idle game threads", ("--idle-threads", "40"), (),
             lambda run, i: started_and_ended(run)),
        Case("startup-live", "start-up while game threads pass the hook points and new ones start", LIVE,
             ("live-run", "100"), lambda run, i: started_and_ended(run) or live_clean(run)),
        Case("exit-startup", "ExitProcess at a point of the start-up (quiet game)",
             None, ("live-run", "100"), exit_check, exit_expected, launched=True),
        Case("exit-startup-live", "ExitProcess at a point of the start-up, with game threads",
             None, ("live-run", "100"), exit_check, exit_expected, launched=True),
        Case("exit-at-thread", "ExitProcess as the plugin's worker or its first thread starts, before any hook",
             exit_at_thread_options, ("live-run", "100"), exit_at_thread_check, lambda run, i: exit_code_of(i),
             launched=True),
        Case("unload", "FreeLibrary while the game runs (quiet game)", ("--keep-code",),
             ("unload", "live-once"), lambda run, i: unloaded(run)),
        Case("unload-at-once", "FreeLibrary right after LoadLibrary, during the plugin's start-up",
             ("--keep-code", "--unload-at-once"), ("live-once",), lambda run, i: unloaded_at_once(run)),
        Case("unload-live", "FreeLibrary while game threads pass the hooks and new ones start",
             ("--keep-code", *LIVE), ("unload", "live-once", "live-run", "200"),
             lambda run, i: unloaded(run) or live_clean(run), unload=True),
        Case("neighbour-ours-out-first", "MinHook's hook over ours; ours unloaded first, with game threads",
             ("--keep-code", *LIVE), neighbour_steps(True), neighbour_check(True), unload=True),
        Case("neighbour-theirs-out-first", "MinHook's hook over ours; theirs taken out first, with game threads",
             ("--keep-code", *LIVE), neighbour_steps(False), neighbour_check(False), unload=True),
        Case("two-copies", "a second copy of the plugin loaded after the first",
             ("--also-load", "Tarvosa2.asi"), (*WIDE, *LANES), second_copy_check, second_copy=True),
    ]


def options_for(case, index, startup_ms):
    if callable(case.options):
        return case.options(index)
    if case.options is not None:
        return case.options
    live = LIVE if case.name.endswith("-live") else ()
    return (*live, "--exit-during-startup", str(exit_delay(index, startup_ms)), str(exit_code_of(index)))


@dataclasses.dataclass
class Outcome:
    case: str
    index: int
    kind: str  # "ok", "hang", "crash", "other", "skipped"
    detail: str = ""
    kept: Optional[pathlib.Path] = None


class Slots:
    """One game folder per case and worker thread, reused from run to run."""

    def __init__(self, root):
        self.root = root
        self.local = threading.local()
        self.ini = fully_on(SHIPPED_INI.read_text())

    def folder(self, case):
        folders = self.local.__dict__.setdefault("folders", {})
        if case.name not in folders:
            slot = f"{case.name}-{threading.get_ident()}"
            game = Game(self.root / slot).install(ini=self.ini)
            if case.second_copy:
                shutil.copy(game.folder / "Tarvosa.asi", game.folder / "Tarvosa2.asi")
            folders[case.name] = game
        return folders[case.name]


def run_game(game, options, commands, timeout, launched=False):
    """(proc-like result, hung); a hung game is killed with everything it started in its session. The
    output goes to files, so that a Wine service the run started, which inherits the game's streams and
    outlives it, cannot make a game that has ended look hung. launched: through the launcher (see
    tests/game/launcher), whose own limit lies beyond the timeout, so that a hang is still counted here."""
    game_exe = ["wine", str(game.folder / "game.exe")]
    start = launcher_args(game.folder, int((timeout + 60) * 1000)) if launched else game_exe
    args = [*start, *options, "Tarvosa.asi", *commands]
    for _ in range(3):  # a game that never started (see conftest) is run again
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(args, cwd=game.folder, stdout=out, stderr=err, start_new_session=True)
            hung = False
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                hung = True
            result = SimpleNamespace(returncode=proc.returncode, stdout=text_of(out), stderr=text_of(err))
        if hung or not never_started(result):
            break
    return result, hung


def text_of(file):
    file.seek(0)
    return file.read().decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")


def keep(game, case, index, proc, kept_root):
    where = kept_root / f"{case.name}-{index}"
    shutil.rmtree(where, ignore_errors=True)
    where.mkdir(parents=True)
    (where / "stdout.txt").write_text(proc.stdout or "")
    (where / "stderr.txt").write_text(proc.stderr or "")
    for name in ("Tarvosa.log", "Tarvosa.second-copy.log"):
        if (game.folder / name).exists():
            shutil.copy(game.folder / name, where / name)
    return where


def one_run(slots, case, index, timeout, startup_ms, kept_root):
    game = slots.folder(case)
    (game.folder / "Tarvosa.second-copy.log").unlink(missing_ok=True)
    proc, hung = run_game(game, options_for(case, index, startup_ms), case.commands, timeout, case.launched)
    run = Run(game.folder, proc, game.folder / "Tarvosa.log")
    if run.report.get("minhook on") == "unavailable":
        return Outcome(case.name, index, "skipped", "the stand-in game was built without MinHook")
    if hung:
        last = run.lines[-1] if run.lines else "(nothing)"
        kind, detail = "hang", f"no end after {timeout} s; last line: {last}"
    elif proc.returncode != case.exit_code(run, index):
        kind, detail = "crash", f"exit code {proc.returncode}, not {case.exit_code(run, index)}"
    elif UNHANDLED in (proc.stderr or ""):  # Wine's report of a crash; its debugger may end with code 0
        kind, detail = "crash", next(l for l in proc.stderr.splitlines() if UNHANDLED in l)
    else:
        wrong = case.check(run, index)
        kind, detail = ("other", wrong) if wrong else ("ok", "")
    kept = keep(game, case, index, proc, kept_root) if kind != "ok" else None
    return Outcome(case.name, index, kind, detail, kept)


def measure_startup_ms(slots, all_cases, timeout):
    """The shortest of three whole start-ups, over which the exits during start-up are spread."""
    probe = next(c for c in all_cases if c.name == "startup-live")
    times = []
    for _ in range(3):
        proc, hung = run_game(slots.folder(probe), (), ("live-run", "100"), timeout)
        value = Run(slots.folder(probe).folder, proc, pathlib.Path("/nonexistent")).report.get("start-up ms")
        if not hung and value:
            times.append(float(value))
    return min(times) if times else 20.0


def processors():
    """The processors this process may run on (those a CPU affinity or taskset leaves it)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--runs", type=int, default=200, help="runs per case (default 200)")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count(),
                        help="runs at once (default: one per processor)")
    parser.add_argument("-t", "--timeout", type=float,
                        help="seconds before a run counts as hung (default 60, times the runs at once per "
                             "processor: a run's game threads spin, so on a small machine each run takes longer)")
    parser.add_argument("-c", "--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--short", action="store_true",
                        help="the CI form: the unload cases, 100 runs each, 8 at once (2 per processor at most), "
                             "30 s timeout (times the runs at once per processor); -n, -j, -t, -c given as well "
                             "still apply")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    args = parser.parse_args(argv)
    if args.short:
        given = set(a.split("=")[0] for a in argv)
        args.runs = args.runs if given & {"-n", "--runs"} else 100
        # Two games per processor at most: beyond that, on a small machine, freezes under the game threads'
        # spinning only slow every run down.
        args.jobs = args.jobs if given & {"-j", "--jobs"} else min(8, 2 * processors())
    if args.timeout is None:
        runs_per_processor = math.ceil(args.jobs / processors())
        args.timeout = (30 if args.short else 60) * max(1, runs_per_processor)
    return args


def print_report(chosen, outcomes, seconds):
    print(f"\n{'case':<28} {'runs':>5} {'hangs':>5} {'crashes':>7} {'other':>5}")
    for case in chosen:
        mine = [o for o in outcomes if o.case == case.name]
        if mine and all(o.kind == "skipped" for o in mine):
            print(f"{case.name:<28} skipped: {mine[0].detail}")
            continue
        count = {k: sum(o.kind == k for o in mine) for k in ("hang", "crash", "other")}
        print(f"{case.name:<28} {len(mine):>5} {count['hang']:>5} {count['crash']:>7} {count['other']:>5}")
    bad = [o for o in outcomes if o.kind in ("hang", "crash", "other")]
    for o in sorted(bad, key=lambda o: (o.case, o.index)):
        print(f"  {o.case} run {o.index}: {o.kind}: {o.detail} (kept in {o.kept})")
    print(f"{len(outcomes)} runs in {seconds:.0f} s; {'FAILED' if bad else 'no hang, crash or other failure'}")
    return 1 if bad else 0


def main(argv):
    args = parse(argv)
    root = BUILD / "stress"
    all_cases = cases(0)
    if args.list:
        for case in all_cases:
            print(f"{case.name:<28} {case.what}{' (short form)' if case.unload else ''}")
        return 0
    names = args.cases.split(",") if args.cases else None
    chosen = [c for c in all_cases if (c.name in names if names else (c.unload or not args.short))]
    if names and len(chosen) != len(names):
        print(f"unknown case among {names}; --list names them", file=sys.stderr)
        return 2
    shutil.rmtree(root, ignore_errors=True)
    slots = Slots(root / "games")
    startup_ms = measure_startup_ms(slots, all_cases, args.timeout)
    print(f"{args.runs} runs of each of {len(chosen)} cases, {args.jobs} at once, {args.timeout:.0f} s timeout; "
          f"exits during start-up spread over {startup_ms:.0f} ms", flush=True)
    started = time.monotonic()
    outcomes = []
    work = [(case, i) for i in range(args.runs) for case in chosen]  # the cases mixed, as load from others
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(one_run, slots, case, i, args.timeout, startup_ms, root / "failed")
                   for case, i in work]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            outcome = future.result()
            outcomes.append(outcome)
            if outcome.kind in ("hang", "crash", "other"):
                print(f"{outcome.case} run {outcome.index}: {outcome.kind}: {outcome.detail}", flush=True)
            if done % 100 == 0:
                print(f"... {done} of {len(work)} runs", flush=True)
    return print_report(chosen, outcomes, time.monotonic() - started)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
