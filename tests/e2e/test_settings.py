"""The settings file in the stand-in game: where it is looked for, what the log shows, the fatal path."""
import random

import pytest

from conftest import SETTINGS_KEYS, SHIPPED_INI, Game, ini_text, settings_with
from test_startup import run_on_terminal, wine_path

DEFAULT_LINES = [f"[info] Config Parse: [{s}]: {k} = {v}" for s, k, v in SETTINGS_KEYS]
MULTIPLIER = 5  # index of the LOD Distance line
TARGET_FPS = 10


def settings_block(run):
    """The settings lines of the log: from "Config File:" up to and including the next "----------"."""
    messages = run.messages()
    start = next(i for i, m in enumerate(messages) if m.startswith("[info] Config File: "))
    end = messages.index("[info] ----------", start)
    return messages[start:end + 1]


def expected_block(folder, lines=DEFAULT_LINES):
    return [f"[info] Config File: {wine_path(folder / 'Tarvosa.ini')}", *lines, "[info] ----------"]


def lines_with(changes=(), warn=None):
    """The default lines with {index: value} put in, and a warn line after the multiplier's line."""
    lines = list(DEFAULT_LINES)
    for index, value in dict(changes).items():
        lines[index] = lines[index].rsplit("= ", 1)[0] + "= " + value
    if warn is not None:
        lines.insert(MULTIPLIER + 1,
                     f"[warning] Config Parse: [LOD Distance]: Multiplier: Value invalid, clamped to = {warn}")
    return lines


def run_with(game, ini, *commands):
    run = game.install(ini=ini).run(*commands)
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert run.report["game"] == "still running"
    return run


# As shipped: intro skip, custom resolution at the desktop's size and the fixes that act only on
# screens that need them; menu frame generation and dynamic FPS off, LOD multiplier 1.
SHIPPED_CHANGES = {0: "true", 1: "true", 6: "true", 7: "true", 8: "true"}


def test_shipped_file_switches_on_what_a_player_most_likely_wants(game):
    run = run_with(game, SHIPPED_INI.read_bytes())
    assert settings_block(run) == expected_block(game.folder, lines_with(SHIPPED_CHANGES))


def test_empty_file_gives_every_default(game):
    run = run_with(game, "")
    assert settings_block(run) == expected_block(game.folder)
    assert run.texts()[10].startswith("Config File: "), "the settings lines follow the 10 header lines"


def test_every_setting_is_read_and_logged_in_order(game):
    values = ["true", "true", "2560", "1080", "true", "2.5", "true", "true", "true", "true", "60", "false"]
    settings = {}
    for (section, key, _), value in zip(SETTINGS_KEYS, values):
        settings.setdefault(section, {})[key] = value
    run = run_with(game, settings)
    assert settings_block(run) == expected_block(game.folder, lines_with(enumerate(values)))


CASES = [  # file text, the lines that change from the defaults, why
    ("[LOD Distance]\nMultiplier = 20\n", lines_with({MULTIPLIER: "20"}, warn="10"), "above the range"),
    ("[LOD Distance]\nMultiplier = 0.05\n", lines_with({MULTIPLIER: "0.05"}, warn="0.1"), "below the range"),
    ("[LOD Distance]\nMultiplier = 10\n", lines_with({MULTIPLIER: "10"}), "the upper bound passes"),
    ("[LOD Distance]\nMultiplier = 0.1\n", lines_with({MULTIPLIER: "0.1"}), "the lower bound passes"),
    ("[LOD Distance]\nMultiplier = nan\n", lines_with(), "not a number keeps the default"),
    ("[LOD Distance]\nMultiplier = 1e39\n", lines_with(), "a float overflow keeps the default"),
    ("[LOD Distance]\nMultiplier = 1,5\n", lines_with(), "a comma is no decimal mark"),
    ("[Dynamic FPS]\nTargetFPS = 1000\n", lines_with({TARGET_FPS: "1000"}), "logged before the silent clamp"),
    ("[Dynamic FPS]\nTargetFPS = -5\n", lines_with({TARGET_FPS: "-5"}), "logged before the silent clamp"),
    ("[Intro Skip]\nEnabled = 1\n", lines_with(), "1 is no flag"),
    ("[Intro Skip]\nEnabled = TRUE\n", lines_with(), "capitals are no flag"),
    ("[Intro Skip]\nEnabled = true ; skip the logos\n", lines_with({0: "true"}), "; starts a remark"),
    ("[Intro Skip]\nEnabled = true # skip the logos\n", lines_with(), "# starts no remark"),
    ("[ Fix HUD ]\nEnabled = true\n", lines_with(), "blanks inside the brackets"),
    ("[Intro Skip]\nEnabled = false\n[Fix HUD] ; remark\nEnabled = true\n", lines_with(),
     "a header with a remark is no header: its key stays in [Intro Skip], which has one already"),
    ("[Intro Skip]\n[Fix HUD] ; remark\nEnabled = true\n", lines_with({0: "true"}),
     "... and counts there when [Intro Skip] has none"),
    ("[Custom Resolution]\nWidth = 2560\nWidth = 1920\n", lines_with({2: "2560"}), "the first Width counts"),
    ("\ufeff[Intro Skip]\nEnabled = true\n", lines_with(), "a byte-order mark hides the first header"),
    ("[Custom Resolution]\r\nWidth = 1920\r\n[Fix HUD]\r\nEnabled = true\r\n",
     lines_with({2: "1920", 7: "true"}), "CRLF line ends"),
    ("[Custom Resolution]\nWidth = 60fps\nHeight = +60\n", lines_with({3: "60"}), "integers"),
]


@pytest.mark.parametrize("text, lines, why", CASES, ids=[c[2] for c in CASES])
def test_settings_file_cases(game, text, lines, why):
    run = run_with(game, text.encode("utf-8"))
    assert settings_block(run) == expected_block(game.folder, lines), why


@pytest.mark.parametrize("target_fps, rax", [("1000", 500), ("-5", 60), ("144", 144)])
def test_fixes_see_the_clamped_target_fps(game, target_fps, rax):
    # 16.666666 ms per frame: 60 frames per second when the target is 0 and the rate is derived.
    settings = settings_with(Dynamic_FPS__Enabled="true", Dynamic_FPS__TargetFPS=target_fps)
    run = run_with(game, settings, "fps-target", "16.666666")
    assert int(run.report["fps target rax"]) == rax


def test_settings_beside_the_plugin_in_a_subfolder_are_read(game):
    game.install(subdir="scripts", ini=ini_text({"Custom Resolution": {"Width": "1234"}}))
    (game.folder / "Tarvosa.ini").write_text("[Custom Resolution]\nWidth = 999\n")
    run = game.run(plugin="scripts\\Tarvosa.asi")
    assert run.report["worker exit code"] == "1"
    assert settings_block(run) == expected_block(game.folder / "scripts", lines_with({2: "1234"}))


def fatal_message(folder):
    return (f"Fatal Error: Could not locate config file. Make sure Tarvosa.ini is located in "
            f"{wine_path(folder)}\\Tarvosa.ini")


def assert_fatal(game, console, plugin_folder):
    assert fatal_message(plugin_folder) in console
    assert "worker exit code: 1" in console
    assert "plugin still loaded: no" in console
    assert "game: still running" in console
    texts = [line.split("] ", 2)[2] for line in (game.folder / "Tarvosa.log").read_text("utf-8").splitlines()]
    assert len(texts) == 10 and texts[1] == "Tarvosa v0.0.3", "the log holds its header only: no settings, no fix"


def test_missing_settings_file_is_fatal(game):
    game.install()
    assert_fatal(game, run_on_terminal(game), game.folder)


def test_fatal_message_names_a_folder_outside_the_ansi_code_page_as_it_is(tmp_path):
    game = Game(tmp_path / "ゲーム Ωλ 游戏")
    game.install()
    assert_fatal(game, run_on_terminal(game), game.folder)
    log = (game.folder / "Tarvosa.log").read_bytes().decode("utf-8")
    assert f"Module Path: {wine_path(game.folder)}\\" in log, "the log keeps the name in UTF-8"


def test_settings_beside_the_game_but_not_beside_the_plugin_are_not_found(game):
    game.install(subdir="scripts", ini=SHIPPED_INI.read_bytes(), ini_in_game_dir=True)
    assert (game.folder / "Tarvosa.ini").is_file()
    console = run_on_terminal(game, plugin="scripts\\Tarvosa.asi")
    assert_fatal(game, console, game.folder / "scripts")


def test_folder_named_like_the_settings_file_is_fatal(game):
    game.install()
    (game.folder / "Tarvosa.ini").mkdir()
    assert_fatal(game, run_on_terminal(game), game.folder)


def garbage(size):
    return random.Random(20240611).randbytes(size)


MIB = 1024 * 1024
BAD_FILES = [  # file content, the lines that change from the defaults, why
    (garbage(4 * MIB), lines_with(), "binary garbage"),
    (b"[Custom Resolution]\nWidth = " + b"7" * (8 * MIB) + b"\nHeight = 5\n", lines_with({3: "5"}),
     "a line of several megabytes"),
    ((b"[Fix HUD]\nEnabled = false\nnoise without an equals sign\n; remark\n" * (40 * MIB // 56))
     + b"[Intro Skip]\nEnabled = true\n", lines_with({0: "true"}), "a file of tens of megabytes, read to the end"),
    (b"\0" * MIB + b"\n[Intro Skip]\nEnabled = true\0\n[Fix HUD]\nEnabled = true\n", lines_with({7: "true"}),
     "NUL bytes"),
]


@pytest.mark.parametrize("content, lines, why", BAD_FILES, ids=[c[2] for c in BAD_FILES])
def test_bad_files_give_defaults_and_the_game_goes_on(game, content, lines, why):
    run = run_with(game, content)
    assert settings_block(run) == expected_block(game.folder, lines), why
