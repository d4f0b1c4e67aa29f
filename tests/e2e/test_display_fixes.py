"""Cutscene field of view, HUD and movies: the plugin's hooks in the stand-in game's display code."""
import pytest

from conftest import settings_with

LANES = ("0.5", "2", "3", "4")  # xmm4 before the cutscene code: low lane, then three lanes it must keep
MOVIES_RAX = 0x1122334455667788  # rax before the movie player's store
CODE = ("fov-code", "hud-code", "movies-code")
DISPLAY_PREFIXES = ("FOV:", "HUD:", "Movies")


def display_lines(run):
    return [m for m in run.messages() if m.split("] ", 1)[1].startswith(DISPLAY_PREFIXES)]


def address(run, label, code):
    return f"[info] {label}: Address is game.exe+{run.report[code + ' code']}"


def all_fixes(**overrides):
    on = {"Fix_FOV__Enabled": "true", "Fix_HUD__Enabled": "true", "Fix_Movies__Enabled": "true"}
    return settings_with(**{**on, **overrides})


def run_fix(game, settings, *commands, breaks=()):
    run = game.install(ini=settings).run(*CODE, *commands, breaks=breaks)
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert run.report["game"] == "still running", run.stdout + run.stderr
    return run


def resolution(width, height):
    return ("resolution", width, height)


def test_every_hook_found_and_logged_in_order(game):
    run = run_fix(game, all_fixes())
    assert display_lines(run) == [
        address(run, "FOV: Cutscene Ultrawide", "fov"),
        address(run, "Movies", "movies"),
        address(run, "HUD: Objects: Realtime", "hud realtime"),
        address(run, "HUD: Objects: Res Change", "hud reschange"),
        address(run, "HUD: Size", "hud size"),
        address(run, "HUD: Mouse Input: 1", "hud mouse1"),
        address(run, "HUD: Mouse Input: 2", "hud mouse2"),
    ]


WIDE, NARROW = resolution(2560, 1080), resolution(1024, 768)
# One pass through each hook site, named as the stand-in game names its pattern: the fix that owns it, the
# display shape it runs at, the command, and each report with the game's own value and the fixed value.
PASSES = {
    "fov": ("FOV", WIDE, ("fov", *LANES),
            {"fov 1": ("0.5 2 3 4", "1 2 3 4"), "fov 2": ("0.5 2 3 4", "1 2 3 4")}),
    "movies": ("Movies", WIDE, ("movies", MOVIES_RAX), {"movies rax": (str(MOVIES_RAX), "100")}),
    "hud-realtime": ("HUD", NARROW, ("hudobj", "bg_black", 7680, 2160, 1),
                     {"hudobj size": ("7680x2160", "7680x2880")}),
    "hud-reschange": ("HUD", NARROW, ("blur", "Blur_bg", 7680, 2160, 1),
                      {"blur size": ("7680x2160", "7680x2880")}),
    "hud-size": ("HUD", NARROW, ("hudsize", 1600, 1200), {"hudsize height": ("1200", "900")}),
    "hud-mouse1": ("HUD", NARROW, ("mouse1", 0.5), {"mouse1 xmm0": ("0.5", "768")}),
    "hud-mouse2": ("HUD", NARROW, ("mouse2", 0.5), {"mouse2 xmm0": ("0.5", "768")}),
}
LOG_PREFIX = {"FOV": "FOV:", "HUD": "HUD:", "Movies": "Movies"}


def pass_commands(skip=()):
    commands = []
    for name, (_, display, command, _) in PASSES.items():
        if name not in skip:
            commands += [*display, *command]
    return commands


def seen_and_expected(run, unhooked, skip=()):
    """What the passes reported, and what they should have: the game's own value where unhooked."""
    seen, expected = {}, {}
    for name, (_, _, _, reports) in PASSES.items():
        if name in skip:
            continue
        for key, (own, fixed) in reports.items():
            seen[key] = run.report.get(key)
            expected[key] = own if name in unhooked else fixed
    return seen, expected


def test_every_hook_acts_with_every_fix_on(game):
    run = run_fix(game, all_fixes(), *pass_commands())
    seen, expected = seen_and_expected(run, unhooked=())
    assert seen == expected


@pytest.mark.parametrize("off", [("FOV",), ("HUD",), ("Movies",), ("FOV", "HUD", "Movies")])
def test_a_fix_switched_off_writes_nothing_and_changes_nothing(game, off):
    settings = all_fixes(**{f"Fix_{fix}__Enabled": "false" for fix in off})
    run = run_fix(game, settings, *pass_commands())
    texts = [m.split("] ", 1)[1] for m in display_lines(run)]
    for fix in LOG_PREFIX:
        logged = [t for t in texts if t.startswith(LOG_PREFIX[fix])]
        assert (logged == []) == (fix in off), fix
    seen, expected = seen_and_expected(run, unhooked=[n for n, p in PASSES.items() if p[0] in off])
    assert seen == expected


def test_cutscene_fov_forced_only_wider_than_16_9(game):
    run = run_fix(game, settings_with(Fix_FOV__Enabled="true"),
                  "fov", *LANES,  # before any resolution report: 16:9
                  *resolution(2560, 1080), "fov", *LANES,
                  *resolution(1920, 1080), "fov", *LANES,
                  *resolution(1280, 800), "fov", *LANES,
                  *resolution(3440, 1440), "fov", *LANES)
    kept, forced = "0.5 2 3 4", "1 2 3 4"
    expected = [kept, forced, kept, kept, forced]
    assert run.all("fov 1") == expected, "after the movaps at the first hook point"
    assert run.all("fov 2") == expected, "after the second hook point, 63 bytes on"


def hud_run(game, width, height, *commands):
    return run_fix(game, settings_with(Fix_HUD__Enabled="true"), *resolution(width, height), *commands)


@pytest.mark.parametrize("width, height, bg_black, blur, mouse", [
    (5760, 1080, "11520x2160", "11520x2160", "0.5"),  # 48:9: wider than the backgrounds' 32:9
    (1024, 768, "7680x2880", "7680x2880", "768"),  # 4:3: taller; the mouse maps onto the output height
    (1920, 1200, "7680x2400", "7680x2400", "1200"),  # 16:10
    (1920, 1080, "7680x2160", "7680x2160", "0.5"),  # exactly 16:9: only the blur is set, to its base
    (5120, 1440, "7680x2160", "7680x2160", "0.5"),  # exactly 32:9
    (2560, 1080, "7680x2160", "7680x2160", "0.5"),  # between the two
])
def test_hud_objects_and_mouse_follow_the_display(game, width, height, bg_black, blur, mouse):
    run = hud_run(game, width, height, "hudobj", "bg_black", 7680, 2160, 1,
                  "blur", "Blur_bg", 11520, 2160, 1,  # already resized once: starts again from the base
                  "mouse1", 0.5, "mouse2", 0.5)
    assert run.report["hudobj size"] == bg_black
    assert run.report["blur size"] == blur
    assert int(run.report["blur r10"], 16) >> 32 == 0
    assert run.report["mouse1 xmm0"] == mouse
    assert run.report["mouse2 xmm0"] == mouse


def test_hud_objects_follow_a_resolution_change(game):
    run = hud_run(game, 5760, 1080, "hudobj", "bg_black", 7680, 2160, 1, *resolution(1024, 768),
                  "hudobj", "bg_black", 7680, 2160, 1, *resolution(1920, 1080), "hudobj", "bg_black", 7680,
                  2160, 1)
    assert run.all("hudobj size") == ["11520x2160", "7680x2880", "7680x2160"]


def test_blur_before_any_resolution_report_gets_its_base_size(game):
    run = run_fix(game, settings_with(Fix_HUD__Enabled="true"), "blur", "Blur_bg", 11520, 2880, 1,
                  "hudobj", "bg_black", 7680, 2160, 1, "mouse1", 0.5)
    assert run.report["blur size"] == "7680x2160"
    assert run.report["blur r10"] == "0x8701e00"
    assert run.report["hudobj size"] == "7680x2160"
    assert run.report["mouse1 xmm0"] == "0.5"


# At 48:9 each object below would grow to 1.5 times its width if it counted as a background.
REALTIME_OBJECTS = [
    ("bg_black_0001", 7680, 2160, 1, "11520x2160", "a listed name"),
    ("copy_RenderTarget", 7680, 2160, 1, "11520x2160", "the longest listed name"),
    ("BG_black", 7680, 2160, 1, "7680x2160", "letter case differs"),
    ("bg_blacks", 7680, 2160, 1, "7680x2160", "a listed name followed by more"),
    ("bg_black_0000x", 7680, 2160, 1, "7680x2160", "a listed name followed by more"),
    ("Blur_bg", 7680, 2160, 1, "7680x2160", "the blur is not a realtime background"),
    ("-", 7680, 2160, 1, "7680x2160", "no name"),
    ("bg_black", 3840, 2160, 1, "3840x2160", "3840 wide is not above the threshold"),
    ("bg_black", 3842, 2160, 1, "5763x2160", "3842 wide is"),
    ("bg_black", 7680, 2160, 2, "7680x2160", "3840 wide unscaled"),
    ("bg_black", 7680, 2150, 1, "7680x2150", "2150 high is not above the threshold"),
]
BLUR_OBJECTS = [
    ("Blur_bg", 7670, 2160, 1, "7670x2160", "7670 wide is not above the threshold"),
    ("Blur_bg", 7680, 2150, 1, "7680x2150", "2150 high is not above the threshold"),
    ("Blur_bg", 15360, 4320, 2, "11520x2160", "scale divides before the tests"),
    ("blur_bg", 7680, 2160, 1, "7680x2160", "letter case differs"),
    ("Blur_bg2", 7680, 2160, 1, "7680x2160", "longer"),
    ("bg_black", 7680, 2160, 1, "7680x2160", "a realtime background is not the blur"),
]


def test_hud_object_names_and_thresholds(game):
    commands = []
    for name, w, h, scale, _, _ in REALTIME_OBJECTS:
        commands += ["hudobj", name, w, h, scale]
    for name, w, h, scale, _, _ in BLUR_OBJECTS:
        commands += ["blur", name, w, h, scale]
    run = hud_run(game, 5760, 1080, *commands)
    assert len(run.all("hudobj size")) == len(REALTIME_OBJECTS)
    assert len(run.all("blur size")) == len(BLUR_OBJECTS)
    for (*_, expected, why), seen in zip(REALTIME_OBJECTS, run.all("hudobj size")):
        assert seen == expected, why
    for (*_, expected, why), seen in zip(BLUR_OBJECTS, run.all("blur size")):
        assert seen == expected, why


def test_hud_size_keeps_16_9(game):
    # The HUD area callback judges only the game's two values, so the display shape does not matter.
    run = hud_run(game, 5760, 1080, "hudsize", 1600, 1200, "hudsize", 1920, 1080, "hudsize", 2560, 1080,
                  "hudsize", 1600, 0, "hudsize", 0, 0)
    assert run.all("hudsize height") == ["900", "1080", "1080", "0", "0"]
    assert run.all("hudsize width") == ["1600", "1920", "2560", "1600", "0"]


def test_movies_rax_becomes_100_only_wider_than_16_9(game):
    run = run_fix(game, settings_with(Fix_Movies__Enabled="true"),
                  "movies", MOVIES_RAX,  # before any resolution report
                  *resolution(1366, 768), "movies", MOVIES_RAX,
                  *resolution(1920, 1200), "movies", MOVIES_RAX,
                  *resolution(2560, 1080), "movies", MOVIES_RAX,
                  *resolution(1920, 1080), "movies", MOVIES_RAX)
    kept, kept_low = str(MOVIES_RAX), str(MOVIES_RAX & 0xFFFFFFFF)
    assert run.all("movies rax") == [kept, "100", kept, "100", kept]
    assert run.all("movies stored") == [kept_low, "100", kept_low, "100", kept_low]


# Each broken pattern: its failure line, the hook sites left without a hook, and address lines that must
# still follow the failure line. The broken code itself is not run.
BREAKS = {
    "fov": ("FOV: Cutscene Ultrawide: Pattern scan failed.", ["fov"], ["Movies", "HUD: Mouse Input: 2"]),
    "movies": ("Movies: Pattern scan failed.", ["movies"], ["HUD: Objects: Realtime", "HUD: Size"]),
    "hud-realtime": ("HUD: Objects: Pattern scan(s) failed.", ["hud-realtime", "hud-reschange"],
                     ["HUD: Size", "HUD: Mouse Input: 1"]),
    "hud-reschange": ("HUD: Objects: Pattern scan(s) failed.", ["hud-realtime", "hud-reschange"],
                      ["HUD: Size", "HUD: Mouse Input: 2"]),
    "hud-size": ("HUD: Size: Pattern scan failed.", ["hud-size"], ["HUD: Mouse Input: 1"]),
    "hud-mouse1": ("HUD: Mouse Input: Pattern scan(s) failed.", ["hud-mouse1", "hud-mouse2"], []),
    "hud-mouse2": ("HUD: Mouse Input: Pattern scan(s) failed.", ["hud-mouse1", "hud-mouse2"], []),
}


@pytest.mark.parametrize("broken", sorted(BREAKS))
def test_a_missing_pattern_skips_only_its_group(game, broken):
    failure, unhooked, later = BREAKS[broken]
    # Menu frame generation runs after every display fix: its line shows that the worker went on.
    run = run_fix(game, all_fixes(Menu_Framegen__Enabled="true"), *pass_commands(skip=[broken]),
                  breaks=[broken])
    assert run.messages().count(f"[error] {failure}") == 1
    texts = run.texts()
    after = texts[texts.index(failure):]
    for label in later + ["Framerate: Menu Framegen"]:
        assert any(t.startswith(f"{label}: Address is ") for t in after), label
    group = failure.split(": Pattern scan")[0]
    assert not [t for t in texts if t.startswith(group) and "Address is" in t]
    assert not [t for t in texts if "Hook creation failed" in t]
    seen, expected = seen_and_expected(run, unhooked, skip=[broken])
    assert seen == expected
