"""The newcomer's demo (scripts/demo.py): the session plays to its end twice, the table has a row for every
fix, and each fix changes what the game saw exactly where it should."""
import sys

import pytest

from conftest import SOURCE


sys.path.insert(0, str(SOURCE / "scripts"))
import demo  # noqa: E402


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    return demo.play_session(tmp_path_factory.mktemp("demo"))


def step_count():
    return sum(len(scene.steps) for scene in demo.SESSION)


def test_both_runs_play_every_step(session):
    assert "plugin loaded" not in session.alone.report, "the first run is the game alone"
    assert session.alone.log == ""
    assert session.tarvosa.report["worker exit code"] == "1"
    for run in (session.alone, session.tarvosa):
        assert run.returncode == 0, run.stderr
        assert run.all("mark") == [str(n) for n in range(step_count())]
        assert run.report["game"] == "still running"
    assert session.problems() == []


def test_a_row_per_fix_and_each_fix_acts_somewhere(session):
    assert {r.row.fix for r in session.results} == set(demo.FIXES)
    assert {r.row.fix for r in session.results if r.row.acts} == set(demo.FIXES)


def test_after_differs_from_before_exactly_where_the_fix_should_act(session):
    wrong = [(r.row.fix, r.row.what, r.before, r.after, "should act" if r.row.acts else "should not act")
             for r in session.results if r.changed != r.row.acts or demo.MISSING in (r.before, r.after)]
    assert wrong == []


def display_of(result):
    return result.scene.display or result.scene.title


# Values the explanations speak of: (display or scene title, what the game saw) -> (before, after).
NAMED_VALUES = {
    ((5760, 1080), "background bg_black"): ("7680x2160", "11520x2160"),
    ((1920, 1200), "background bg_black"): ("7680x2160", "7680x2400"),
    ((1920, 1200), "HUD area handed over"): ("1920x1200", "1920x1080"),
    ((1920, 1200), "height mouse 1 maps onto"): ("1080", "1200"),
    ((2560, 1080), "movie player's value (rax)"): ("0", "100"),
    ((2560, 1080), "cutscene FOV lanes (xmm4)"): ("0.75 2 3 4", "1 2 3 4"),
    ("Start-up and the resolution menu", "render size at scale step 10"): ("3840x2160", "1920x810"),
    ("Start-up and the resolution menu", "text shown for that entry"): ("3840 x 2160", "2560 x 1080"),
    ("Menus, with the game's own dynamic-FPS option on", "target at 8 ms a frame"): ("60", "125"),
    ("Menus, with the game's own dynamic-FPS option on", "target at 40 ms a frame"): ("60", "30"),
    ("Menus, with the game's own dynamic-FPS option on", "menu speed factor at 120 fps"): ("3", "0.5"),
    ("Level of detail, multiplier 2", "terrain quality"): ("0.25", "1.6"),
    ("Level of detail, multiplier 2", "parts draw distance"): ("1500", "10000"),
}


def test_values_the_explanations_name(session):
    found = {(display_of(r), r.row.what): (r.before, r.after) for r in session.results
             if (display_of(r), r.row.what) in NAMED_VALUES}
    assert found == NAMED_VALUES
    capped = [r.after for r in session.results if r.row.why == "doubled, but capped at 25000"]
    assert capped == ["25000"]


def test_table_has_a_line_per_row_and_the_logged_metrics(session):
    lines = demo.table(session)
    rows = [line for line in lines if line.startswith("  ") and (" -> " in line or " == " in line)]
    assert len(rows) == len(session.results)
    for line, result in zip(rows, session.results):
        assert result.row.what in line and result.before in line and result.after in line
        assert line.endswith(result.row.why)
        assert (" -> " in line) == result.changed
    logged = [line for line in lines if line.startswith("    Tarvosa logged: aspect")]
    assert len(logged) == sum(1 for scene in demo.SESSION if scene.display)
    wide = "    Tarvosa logged: aspect 2.3703704 = 1.3333334 x 16:9; 16:9 HUD area 1920x1080, bars of 320 px"
    assert f"{wide} left and right" in lines
    assert len(lines) < 120


def test_main_prints_the_whole_log_then_the_table(tmp_path, capsys):
    assert demo.main(tmp_path) == 0
    out = capsys.readouterr().out
    log_part, _, table_part = out.partition("==== What the game saw, before and after each fix ")
    log = (tmp_path / "tarvosa" / "Tarvosa.log").read_bytes().decode().replace("\r\n", "\n")
    assert log_part.splitlines()[1:] == log.splitlines()
    assert "Resolution String: Replaced 3840 x 2160 with 2560 x 1080" in log
    assert table_part.splitlines()[1:] == demo.table(demo.play_session(tmp_path / "again"))
