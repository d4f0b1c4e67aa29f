"""Faults of the game in the plugin's code and in its own: the one log line that names the fix, and none
for faults that are not the plugin's."""
import re
import shutil
import subprocess

from conftest import PLUGIN, settings_with

LOD_ON = settings_with(LOD_Distance__Multiplier="2")
LOD_OFF = settings_with()
HLOD = "LOD: HLOD Draw Distance"
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[error\] (.+)$")


def fault_lines(run):
    return [l for l in run.log.split("\r\n") if "The game faulted in" in l]


def last_line(run):
    lines = run.log.split("\r\n")
    assert lines[-1] == "", "the log ends with a whole line"
    return lines[-2]


def site_of(run, label):
    """The hook's site as the fix's address line gives it (its hook lies at the match)."""
    return next(t for t in run.texts() if t.startswith(f"{label}: Address is ")).rsplit(" ", 1)[1]


def symbol_range(name):
    """Where a routine of the plugin lies, as offsets from its image base."""
    def tool(name, *args):
        return subprocess.run([shutil.which(f"x86_64-w64-mingw32-{name}"), *args, str(PLUGIN)],
                              capture_output=True, text=True, check=True).stdout
    base = int(re.search(r"^ImageBase\s+([0-9a-f]+)$", tool("objdump", "-p"), re.M).group(1), 16)
    rows = [l.split() for l in tool("nm", "-n").splitlines()]
    code = [(int(r[0], 16), r[2]) for r in rows if len(r) == 3 and r[1] in "tT" and not r[2].startswith(".")]
    at = next(i for i, (_, symbol) in enumerate(code) if symbol == name)
    return code[at][0] - base, next(a for a, _ in code[at + 1:] if a > code[at][0]) - base


def test_callback_fault_names_the_fix_the_exception_and_both_addresses(game):
    run = game.install(ini=LOD_ON).run("lod-hlod-unreadable", options=("--crash-reporter",))
    # The game's own crash handling goes on as it does without the plugin's handler.
    assert run.report["crash"] == "0xc0000005" and run.returncode == 3
    line = last_line(run)
    unreadable = run.report["unreadable"]
    match = re.fullmatch(
        rf"\[[-\d :]+\] \[error\] {HLOD}: The game faulted in this fix's code: access violation reading "
        rf"{unreadable} \(exception 0xc0000005\) at Tarvosa\.asi\+([0-9a-f]+), in the hook's callback "
        rf"\(\+0x([0-9a-f]+)\); the hook is at {re.escape(site_of(run, HLOD))}; thread \d+\.", line)
    assert match, line
    begin, end = symbol_range("_Z24HLODDrawDistanceCallbackR11HookContext")
    offset = int(match.group(1), 16)
    assert begin <= offset < end and offset - begin == int(match.group(2), 16)
    assert fault_lines(run) == [line]


def test_the_games_own_fault_writes_no_line(game):
    # With the LOD fix off the same record makes the game's own comiss fault, as it does without plugin.
    run = game.install(ini=LOD_OFF).run("lod-hlod-unreadable", options=("--crash-reporter",))
    assert run.report["crash"] == "0xc0000005" and run.returncode == 3
    assert fault_lines(run) == []
    assert "Module Timestamp" in run.log, "the plugin ran"


def test_faults_the_game_catches_itself_write_no_line(game):
    run = game.install(ini=LOD_ON).run("catch-faults", 5000, "lod-hlod", "10000", "1")
    assert run.report["caught faults"] == "5000" and run.returncode == 0
    assert run.report["lod-hlod distance"] == "20000", "the hooks still work"
    assert fault_lines(run) == []


def test_a_branch_into_the_middle_of_a_hook_site_names_that_hook(game):
    # The hook's jump is 5 bytes over the 6 of comiss and jbe: byte 5 is the int3 after the jump.
    run = game.install(ini=LOD_ON).run("call-into", "lod-hlod", 5, options=("--crash-reporter",))
    assert run.report["crash"] == "0x80000003" and run.returncode == 3
    site = site_of(run, HLOD)
    inside = "game.exe+%x" % (int(site.split("+")[1], 16) + 5)
    assert last_line(run).endswith(
        f"] [error] {HLOD}: The game faulted in this fix's code: breakpoint (exception 0x80000003) at {inside}, "
        f"inside the game's bytes that the hook's jump overwrites (+0x5); the hook is at {site}; thread "
        + last_line(run).rsplit(" ", 1)[1])


def test_a_fault_while_the_thread_holds_the_heap_is_logged_and_nothing_hangs(game):
    run = game.install(ini=LOD_ON).run("hold-heap", "lod-hlod-unreadable", options=("--crash-reporter",),
                                       timeout=60)
    assert run.report["heap held"] == "yes"
    assert run.report["crash"] == "0xc0000005" and run.returncode == 3
    assert f"{HLOD}: The game faulted in this fix's code: access violation reading" in last_line(run)


def test_after_the_log_rotated_the_line_goes_into_the_new_log(game):
    # About 25 MiB of log: two rotations, the second of which deletes the first backup.
    changes = 40000
    run = game.install(ini=LOD_ON).run("resolution-cycle", changes, 2560, 1080, 3440, 1440,
                                       "lod-hlod-unreadable", options=("--crash-reporter",), timeout=600)
    assert run.report["resolution changes"] == str(changes) and run.report["crash"] == "0xc0000005"
    logs = sorted(p.name for p in game.folder.iterdir() if p.suffix == ".log")
    assert logs == ["Tarvosa.1.log", "Tarvosa.log"]
    backup = (game.folder / "Tarvosa.1.log").read_bytes()
    assert 10 * 1024 * 1024 - 1024 < len(backup) <= 10 * 1024 * 1024, "the rotation went as before"
    assert b"The game faulted" not in backup
    lines = run.log.split("\r\n")
    assert all(LINE.match(l) or l.startswith("[") for l in lines[:-1]) and lines[-1] == ""
    assert f"{HLOD}: The game faulted in this fix's code" in last_line(run)
