"""Intro skip in the stand-in game, most runs with a second copy of its intro routine (game.exe --intro-copy):
the two bytes of the first copy, the setting gate, a missing pattern, the routine held once."""
from conftest import settings_with


def run_intro(game, enabled, breaks=(), lod="1", copy=True):
    """The breaks come after --intro-copy, which copies the routine as it stands."""
    ini = settings_with(Intro_Skip__Enabled=enabled, LOD_Distance__Multiplier=lod)
    options = ("--intro-copy",) if copy else ()
    for b in breaks:
        options += ("--break", b)
    run = game.install(ini=ini).run("intro-code", "intro", options=options)
    assert run.report["worker exit code"] == "1"
    assert run.report["game"] == "still running"
    return run


def code(run, key):
    """(module offset, byte at +4, byte at +31, protection at +4, protection at +31) of one copy."""
    offset, at4, at31, protection4, protection31 = run.report[key].split()
    return offset, int(at4), int(at31), protection4, protection31


def intro_lines(run):
    return [m for m in run.messages() if m.split("] ", 1)[1].startswith("Intro Skip:")]


def test_first_copy_gets_both_bytes_and_keeps_its_protection(game):
    before = run_intro(game, "false")
    after = run_intro(game, "true")
    offset, at4, at31, protection4, protection31 = code(after, "intro code")
    assert (at4, at31) == (7, 3)
    same_offset, _, _, protection4_before, protection31_before = code(before, "intro code")
    assert (offset, protection4, protection31) == (same_offset, protection4_before, protection31_before)
    assert code(after, "intro copy code") == code(before, "intro copy code"), "only the lowest match changes"
    assert intro_lines(after) == [f"[info] Intro Skip: Logos: Address is game.exe+{offset}"]
    # The game's own code now starts at stage 7 with flag 3; the copy still picks the logos.
    assert after.report["intro stage"] == "7 3 90"
    assert after.report["intro copy stage"] == "4 1 90"


def test_setting_off_leaves_the_game_alone_and_logs_nothing(game):
    run = run_intro(game, "false")
    assert intro_lines(run) == []
    assert code(run, "intro code")[1:3] == (4, 1)
    assert run.report["intro stage"] == "4 1 90"
    assert run.report["intro copy stage"] == "4 1 90"


def test_missing_pattern_logs_one_error_and_the_next_fixes_run(game):
    run = run_intro(game, "true", breaks=("intro-skip", "intro-skip-copy"), lod="2")
    assert intro_lines(run) == ["[error] Intro Skip: Pattern scan(s) failed."]
    assert code(run, "intro code")[2] == 1 and code(run, "intro copy code")[2] == 1, "nothing written"
    texts = run.texts()
    failure = texts.index("Intro Skip: Pattern scan(s) failed.")
    assert any(t.startswith("LOD: ") for t in texts[failure + 1:]), "a later fix ran after the failure"


def test_with_the_first_copy_broken_the_second_is_the_lowest(game):
    before = run_intro(game, "false")
    run = run_intro(game, "true", breaks=("intro-skip",))
    offset, at4, at31, _, _ = code(run, "intro copy code")
    assert (at4, at31) == (7, 3)
    assert code(run, "intro code")[2] == 1
    assert code(run, "intro copy code")[3:] == code(before, "intro copy code")[3:]
    assert intro_lines(run) == [f"[info] Intro Skip: Logos: Address is game.exe+{offset}"]


def test_without_the_copy_the_game_holds_the_routine_once(game):
    with_copy = run_intro(game, "true")
    run = run_intro(game, "true", copy=False)
    assert "intro copy code" not in run.report and "intro copy stage" not in run.report
    offset, at4, at31, _, _ = code(run, "intro code")
    assert (at4, at31) == (7, 3)
    assert offset == code(with_copy, "intro code")[0]
    assert intro_lines(run) == [f"[info] Intro Skip: Logos: Address is game.exe+{offset}"]
    assert run.report["intro stage"] == "7 3 90"
