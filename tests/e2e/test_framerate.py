"""Frame rate: menu frame generation, frameskip, the dynamic-FPS target and the menu input factor."""
import ctypes

import pytest

from conftest import settings_with

GAME_OWN_TARGET_RAX = ctypes.c_int64(0xAAAAAAAA0000003C).value  # eax 60 with other bits above it
GAME_OWN_FACTOR = 3.0  # xmm0 low float before the menu input code
GAME_OWN_LANE_1 = 7.5


def framerate_lines(run):
    return [m for m in run.messages() if m.split("] ", 1)[1].startswith("Framerate:")]


def address(run, piece, label):
    return f"[info] Framerate: {label}: Address is game.exe+{run.report[piece + ' offset']}"


def dynamic_fps(**overrides):
    return settings_with(Dynamic_FPS__Enabled="true", **overrides)


def run_fix(game, settings, *commands, breaks=()):
    run = game.install(ini=settings).run("framerate-offsets", *commands, breaks=breaks)
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert run.report["game"] == "still running"
    return run


def test_nothing_changes_with_the_fixes_off(game):
    run = run_fix(game, settings_with(Dynamic_FPS__Frameskip="false", Dynamic_FPS__TargetFPS="144"),
                  "framegen", "fps-option", "1", "fps-setting", "frameskip", "1", "frameskip", "0",
                  "fps-target", "40.0", "menu-input", "30")
    assert framerate_lines(run) == []
    assert run.report["framegen"] == "skipped"
    assert run.report["framegen bytes"].startswith("75 ")
    assert run.report["fps state"] == "1"
    assert run.all("frameskip jumped") == ["no", "yes"]
    assert int(run.report["fps target rax"]) == GAME_OWN_TARGET_RAX
    assert run.report["fps target stored"] == "60"
    assert float(run.report["menu input xmm0"]) == GAME_OWN_FACTOR


def test_menu_framegen_alone_patches_two_bytes(game):
    settings = settings_with(Menu_Framegen__Enabled="true", Dynamic_FPS__Frameskip="false")
    run = run_fix(game, settings, "framegen", "fps-option", "1", "frameskip", "1", "fps-target", "40.0",
                  "menu-input", "30")
    assert framerate_lines(run) == [address(run, "framegen", "Menu Framegen")]
    assert run.report["framegen"] == "generated"
    assert run.report["framegen bytes"] == "90 90"
    # Without dynamic FPS no hook is in place.
    assert run.report["frameskip jumped"] == "no"
    assert int(run.report["fps target rax"]) == GAME_OWN_TARGET_RAX
    assert float(run.report["menu input xmm0"]) == GAME_OWN_FACTOR


def test_menu_framegen_pattern_missing(game):
    run = run_fix(game, settings_with(Menu_Framegen__Enabled="true"), "framegen-bytes", breaks=["framegen"])
    assert framerate_lines(run) == ["[error] Framerate: Menu Framegen: Pattern scan failed."]
    assert run.report["framegen bytes"].startswith("8a ")  # the broken jne as it was, not written


def test_every_step_logs_in_order(game):
    run = run_fix(game, dynamic_fps(Menu_Framegen__Enabled="true"))
    assert framerate_lines(run) == [
        address(run, "framegen", "Menu Framegen"),
        address(run, "frameskip", "Frameskip"),
        address(run, "fps-setting", "Dynamic FPS: Setting"),
        address(run, "fps-target", "Dynamic FPS: Target"),
        address(run, "menu-input", "Menu Input"),
    ]


# One run per setting: (option value, ZF set by the game's test) in this order.
FRAMESKIP_PASSES = [(0, 1), (0, 0), (1, 1), (1, 0), (2, 1), (2, 0)]


@pytest.mark.parametrize("frameskip, jumped", [
    ("false", ["no", "yes", "yes", "yes", "no", "yes"]),  # option 1: ZF cleared whatever its state
    ("true", ["no", "yes", "no", "yes", "no", "yes"]),  # the game's branch keeps its own outcome
])
def test_frameskip(game, frameskip, jumped):
    commands = []
    for option, zf in FRAMESKIP_PASSES:
        commands += ["fps-option", option, "frameskip", zf]
    run = run_fix(game, dynamic_fps(Dynamic_FPS__Frameskip=frameskip), *commands)
    assert run.all("frameskip jumped") == jumped


FRAME_TIMES = ["16.666666", "40.0", "1.0", "0.0", "-16.666666", "inf", "nan"]


@pytest.mark.parametrize("target_fps, targets", [
    ("0", [60, 30, 500, 30, 30, 30, 30]),  # 25 and the non-finite rates raised to 30, 1000 lowered to 500
    ("144", [144] * len(FRAME_TIMES)),
    ("10", [10] * len(FRAME_TIMES)),  # the setting is not raised to 30
])
def test_dynamic_fps_target(game, target_fps, targets):
    commands = []
    for frame_time in FRAME_TIMES:
        commands += ["fps-target", frame_time]
    run = run_fix(game, dynamic_fps(Dynamic_FPS__TargetFPS=target_fps), *commands)
    assert [int(v) for v in run.all("fps target rax")] == targets  # upper half of rax cleared too
    assert [int(v) for v in run.all("fps target stored")] == targets


MENU_INPUT = [  # rax, factor
    ("60", 1.0),
    ("30", 2.0),
    ("45", 1.25),
    ("90", 0.75),
    ("120", 0.5),
    ("144", 0.5),
    ("480", 0.25),  # half a quarter, taken away from zero
    ("481", 0.0),
    ("0x10000003C", 1.0),  # only eax is the frame rate
    ("0", GAME_OWN_FACTOR),
    ("-60", GAME_OWN_FACTOR),
]


def test_menu_input_factor(game):
    commands = ["fps-option", "1"]
    for rax, _ in MENU_INPUT:
        commands += ["menu-input", rax]
    run = run_fix(game, dynamic_fps(), *commands)
    assert [float(v) for v in run.all("menu input xmm0")] == [f for _, f in MENU_INPUT]
    assert {float(v) for v in run.all("menu input lane 1")} == {GAME_OWN_LANE_1}


def test_menu_input_follows_the_games_option(game):
    run = run_fix(game, dynamic_fps(), "fps-option", "0", "menu-input", "30", "fps-option", "2", "menu-input",
                  "30", "fps-option", "1", "menu-input", "30", "fps-option", "0", "menu-input", "30")
    assert [float(v) for v in run.all("menu input xmm0")] == [GAME_OWN_FACTOR, GAME_OWN_FACTOR, 2.0,
                                                              GAME_OWN_FACTOR]


@pytest.mark.parametrize("missing", ["fps-setting", "fps-target"])
def test_dynamic_fps_needs_both_patterns(game, missing):
    commands = ["fps-option", "1", "frameskip", "1", "menu-input", "30"]
    if missing == "fps-setting":  # the target code is intact, but must not be hooked
        commands += ["fps-target", "40.0"]
    run = run_fix(game, dynamic_fps(Dynamic_FPS__Frameskip="false", Dynamic_FPS__TargetFPS="144"), *commands,
                  breaks=[missing])
    assert framerate_lines(run) == [
        address(run, "frameskip", "Frameskip"),
        "[error] Framerate: Dynamic FPS: Pattern scan(s) failed.",
        address(run, "menu-input", "Menu Input"),
    ]
    # Without the option's address the frameskip and menu input hooks never act.
    assert run.report["frameskip jumped"] == "no"
    assert float(run.report["menu input xmm0"]) == GAME_OWN_FACTOR
    if missing == "fps-setting":
        assert int(run.report["fps target rax"]) == GAME_OWN_TARGET_RAX


@pytest.mark.parametrize("missing, failure", [
    ("frameskip", "Frameskip"),
    ("menu-input", "Menu Input"),
])
def test_a_missing_pattern_skips_only_its_step(game, missing, failure):
    run = run_fix(game, dynamic_fps(), breaks=[missing])
    expected = [
        address(run, "frameskip", "Frameskip"),
        address(run, "fps-setting", "Dynamic FPS: Setting"),
        address(run, "fps-target", "Dynamic FPS: Target"),
        address(run, "menu-input", "Menu Input"),
    ]
    expected[0 if missing == "frameskip" else 3] = f"[error] Framerate: {failure}: Pattern scan failed."
    assert framerate_lines(run) == expected
