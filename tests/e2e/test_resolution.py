"""Current resolution, display metrics and the custom resolution in the stand-in game."""
import pytest

from conftest import GAME_EXE, settings_with
from test_check_tool import PeFile
from test_exit import changed

# The game's list entry as its internal-resolution list holds it: 3840 | 2160 << 32.
GAME_PAIR = "0x87000000f00"
SITES = ["current-resolution", "resolution-string", "resolution-window", "resolution-internal"]
OWN_LABELS = ("Custom Resolution:", "Resolution String:", "Resolution List:", "Current Resolution:")


def custom(width, height, **more):
    return settings_with(Custom_Resolution__Enabled="true", Custom_Resolution__Width=str(width),
                         Custom_Resolution__Height=str(height), **more)


def own_lines(run):
    """This fix's log lines without time stamp ('[level] text'), the metric blocks left out."""
    return [m for m in run.messages()
            if m.split("] ", 1)[1].startswith(OWN_LABELS) and not is_block_line(m.split("] ", 1)[1])]


def is_block_line(text):
    return text.startswith(("Current Resolution: Resolution: ", "Current Resolution: f"))


def blocks(run):
    """Each metric block of the log as (resolution, [six values]); checks the block's frame and level."""
    messages = run.messages()
    found = []
    for i, message in enumerate(messages):
        if message.startswith("[info] Current Resolution: Resolution: "):
            block = messages[i - 1:i + 8]
            assert block[0] == block[8] == "[info] ----------", block
            names = ["fAspectRatio", "fAspectMultiplier", "fHUDWidth", "fHUDHeight", "fHUDWidthOffset",
                     "fHUDHeightOffset"]
            values = []
            for name, line in zip(names, block[2:8]):
                prefix = f"[info] Current Resolution: {name}: "
                assert line.startswith(prefix), block
                values.append(line[len(prefix):])
            found.append((message.rsplit(" ", 1)[1], values))
    return found


def address(run, site):
    return f"game.exe+{run.report['site ' + site]}"


def expected_worker_lines(run, custom_pair):
    w, h = custom_pair
    return [
        f"[info] Resolution String: Address is {address(run, 'resolution-string')}",
        f"[info] Resolution List: Window: Address is {address(run, 'resolution-window')}",
        f"[info] Resolution List: Replaced 3840x2160 with {w}x{h}",
        f"[info] Resolution List: Internal: Address is {address(run, 'resolution-internal')}",
        f"[info] Current Resolution: Address is {address(run, 'current-resolution')}",
    ]


# ---- display metrics ----

METRIC_CASES = [  # width, height, aspect ratio, multiplier, HUD width, height, width offset, height offset
    (2560, 1080, ["2.3703704", "1.3333334", "1920", "1080", "320", "0"]),  # wider: pillarbox bars
    (3440, 1440, ["2.3888888", "1.34375", "2560", "1440", "440", "0"]),
    (1280, 800, ["1.6", "0.90000004", "1280", "720", "0", "40"]),  # narrower: letterbox bars
    (1366, 768, ["1.7786459", "1.0004883", "1365.3334", "768", "0.333313", "0"]),  # a hair wider, unrounded
    (1920, 1080, ["1.7777778", "1", "1920", "1080", "0", "0"]),  # exactly 16:9
]


def test_metric_blocks_of_each_shape(game):
    commands = []
    for w, h, _ in METRIC_CASES:
        commands += ["resolution", w, h]
    run = game.install(ini=settings_with()).run(*commands)
    assert blocks(run) == [(f"{w}x{h}", values) for w, h, values in METRIC_CASES]
    assert run.all("resolution") == [f"{w}x{h} changed" for w, h, _ in METRIC_CASES]


SEQUENCES = [  # reported pairs, the blocks they log, why
    ([(0, 0), (2560, 1080)], ["2560x1080"], "the first 0x0 equals the stored pair"),
    ([(2560, 1080)] * 4, ["2560x1080"], "a repeated pair is computed once"),
    ([(2560, 1080), (2560, 1440)], ["2560x1080", "2560x1440"], "only the height changes"),
    ([(2560, 1080), (0, 0), (2560, 1080)], ["2560x1080"] * 2, "zero is stored; the pair is new again"),
    ([(2560, 1080), (-2560, 1080), (1920, -1080), (2560, 1080)], ["2560x1080", "2560x1080"],
     "negative sizes are stored and ignored"),
]


@pytest.mark.parametrize("pairs, logged, why", SEQUENCES, ids=[s[2] for s in SEQUENCES])
def test_metric_blocks_only_on_a_change_of_a_valid_pair(game, pairs, logged, why):
    commands = [word for w, h in pairs for word in ("resolution", w, h)]
    run = game.install(ini=settings_with()).run(*commands)
    assert [resolution for resolution, _ in blocks(run)] == logged
    # The game's own code around the hook point still works: the store and the jump after it.
    stored = [f"{w}x{h}" for w, h in pairs]
    changed = ["changed" if (w, h) != prev else "same" for (w, h), prev in zip(pairs, [(0, 0)] + pairs)]
    assert run.all("resolution") == [f"{s} {c}" for s, c in zip(stored, changed)]


def test_ignored_sizes_keep_the_previous_metrics(game):
    run = game.install(ini=settings_with()).run("resolution", 3440, 1440, "resolution", 0, 1440,
                                                "resolution", 1440, 0, "resolution", 3440, 1440)
    assert blocks(run) == [("3440x1440", METRIC_CASES[1][2])] * 2


# ---- custom resolution off ----

def test_disabled_custom_resolution_only_installs_the_current_resolution_hook(game):
    run = game.install(ini=settings_with()).run("resolution-sites", "restext", "game", "window-list",
                                                "internal", 1, 15, GAME_PAIR)
    assert own_lines(run) == [f"[info] Current Resolution: Address is {address(run, 'current-resolution')}"]
    assert run.report["text"] == "3840 x 2160"
    assert run.report["window list entry"] == "3840x2160"
    assert run.report["internal pair"] == "3840x2160"


# ---- custom resolution on ----

def test_custom_resolution_replaces_list_entry_text_and_logs_in_order(game):
    run = game.install(ini=custom(2560, 1080)).run("resolution-sites", "window-list", "restext", "game")
    assert own_lines(run) == expected_worker_lines(run, (2560, 1080)) + [
        "[info] Resolution String: Replaced 3840 x 2160 with 2560 x 1080"]
    assert run.report["window list entry"] == "2560x1080"
    assert run.report["window list protection"] == "0x2", "the list is read-only again"
    assert run.report["text"] == "2560 x 1080"


TEXT_CASES = [  # custom pair, game text, expected text, expected buffer units 9 to 15, logged
    ((2560, 1080), "game", "2560 x 1080", "56 48 0 90 90 90 90", True),
    ((800, 600), "game", "800 x 600", "0 48 0 90 90 90 90", True),  # the two old units after the NUL stay
    ((10240, 4320), "game", "3840 x 2160", "54 48 0 90 90 90 90", False),  # 12 characters do not fit
    ((2560, 1080), "longer", "3840 x 2160 HDR", "54 48 32 72 68 82 0", False),  # not the entry's text
    ((2560, 1080), "other", "1920 x 1080", "56 48 0 90 90 90 90", False),
]


@pytest.mark.parametrize("pair, variant, text, tail, logged", TEXT_CASES,
                         ids=[f"{c[0][0]}x{c[0][1]}-{c[1]}" for c in TEXT_CASES])
def test_resolution_text(game, pair, variant, text, tail, logged):
    run = game.install(ini=custom(*pair)).run("restext", variant, "window-list")
    assert run.report["text"] == text
    assert run.report["text units"].split()[9:] == tail.split()
    assert run.report["text length"] == str(len(text)), "the game measures the text it was left with"
    replaced = [m for m in run.messages() if "Resolution String: Replaced" in m]
    line = f"[info] Resolution String: Replaced 3840 x 2160 with {pair[0]} x {pair[1]}"
    assert replaced == ([line] if logged else [])
    assert run.report["window list entry"] == f"{pair[0]}x{pair[1]}", "the list entry is written either way"


def test_each_fresh_game_text_is_replaced_and_logged_again(game):
    run = game.install(ini=custom(2560, 1080)).run("restext", "game", "restext", "other", "restext", "game")
    assert run.all("text") == ["2560 x 1080", "1920 x 1080", "2560 x 1080"]
    assert [m for m in run.messages() if "Replaced 3840 x 2160" in m] == [
        "[info] Resolution String: Replaced 3840 x 2160 with 2560 x 1080"] * 2


INTERNAL_CASES = [  # custom pair, mode (rax at the first hook point), index (r11), pair the game goes on with
    ((2560, 1080), "1", "15", "2560x1080"),
    ((2560, 1080), "1", "10", "1920x810"),
    ((2560, 1080), "1", "4", "1280x540"),
    ((2560, 1080), "1", "0", "853x360"),
    ((2560, 1080), "1", "-3", "853x360"),
    ((2560, 1080), "0x7700000001", "15", "2560x1080"),  # only the mode's low half counts
    ((2560, 1080), "0", "15", "3840x2160"),  # another mode: the game's own pair
    ((2560, 1080), "2", "15", "3840x2160"),
    ((3440, 1440), "1", "8", "2236x935"),  # 0.65 x 1440 comes out just below 936
]


@pytest.mark.parametrize("pair", sorted({c[0] for c in INTERNAL_CASES}))
def test_internal_resolution_scale_table(game, pair):
    cases = [c for c in INTERNAL_CASES if c[0] == pair]
    commands = [word for _, mode, index, _ in cases for word in ("internal", mode, index, GAME_PAIR)]
    run = game.install(ini=custom(*pair)).run(*commands)
    assert run.all("internal pair") == [expected for *_, expected in cases]


# The second internal-resolution hook point lies right after the matched bytes; the first copies the
# lookup's mode into r10 for it.
INTERNAL_PAIR_HOOK = 29


def test_internal_resolution_hooks_go_in_together_or_neither(game):
    sites = game.run("resolution-sites", plugin="none", options=("--no-plugin",))
    site = int(sites.report["site resolution-internal"], 16)
    second = site + INTERNAL_PAIR_HOOK
    pe = PeFile(GAME_EXE.read_bytes())
    pe.put(second, bytes.fromhex("66 E9 00 00"))  # jmp rel16: no form of it works elsewhere; never run here
    (game.folder / "game.exe").write_bytes(pe.data)
    run = game.install(ini=custom(2560, 1080)).run("unload", options=("--keep-code",))
    label = "Resolution List: Internal"
    failures = [m for m in own_lines(run) if "Hook creation" in m]
    assert failures == [
        f"[error] {label}: Hook creation failed.",
        f"[info] {label}: Hook creation: the hook it goes in together with could not be written at "
        f"game.exe+{second:x}.",
        f"[error] {label}: Hook creation failed.",
        f"[info] {label}: Hook creation: instruction cannot be relocated at game.exe+{second:x}.",
    ]
    by_plugin = changed(run.report["code changed by the plugin"])
    assert "resolution-internal" not in by_plugin, "the index hook alone stays out of the game"
    assert "resolution-string" in by_plugin and "current-resolution" in by_plugin


# ---- desktop resolution ----

@pytest.mark.parametrize("pair", [(2560, 0), (0, 1440), (0, 0), (-1, 1080)])
def test_unset_size_takes_the_desktop_resolution_for_both(game, pair):
    run = game.install(ini=custom(*pair)).run("desktop", "resolution-sites", "window-list", "restext", "game",
                                              "internal", 1, 15, GAME_PAIR)
    desktop = run.report["desktop"]
    width, height = (int(v) for v in desktop.split("x"))
    assert width > 0 and height > 0, desktop
    assert own_lines(run)[:6] == [f"[info] Custom Resolution: Desktop Resolution: {desktop}"] + \
        expected_worker_lines(run, (width, height))
    assert run.report["window list entry"] == desktop
    assert run.report["internal pair"] == desktop
    assert run.report["text"] == f"{width} x {height}"


FAILED_QUERY = {"GAME_DESKTOP_QUERY": "fail"}


def test_failed_desktop_query_leaves_the_game_resolutions_alone(game):
    run = game.install(ini=custom(0, 0)).run("desktop", "resolution-sites", "window-list", "restext", "game",
                                             "internal", 1, 15, GAME_PAIR, "resolution", 2560, 1080,
                                             env_extra=FAILED_QUERY)
    assert run.report["desktop"] == "query failed"
    assert own_lines(run) == [
        "[error] Custom Resolution: Desktop Resolution: Query failed; resolution list, text and internal "
        "resolution left unchanged.",
        f"[info] Current Resolution: Address is {address(run, 'current-resolution')}",
    ]
    assert run.report["window list entry"] == "3840x2160"
    assert run.report["text"] == "3840 x 2160"
    assert run.report["internal pair"] == "3840x2160"
    assert [r for r, _ in blocks(run)] == ["2560x1080"], "the current-resolution hook is still there"


def test_set_size_needs_no_desktop_query(game):
    run = game.install(ini=custom(2560, 1080)).run("resolution-sites", "window-list", env_extra=FAILED_QUERY)
    assert own_lines(run) == expected_worker_lines(run, (2560, 1080))
    assert run.report["window list entry"] == "2560x1080"


# ---- missing patterns ----

def later_fixes_ran(run):
    return any(t.startswith("FOV: Cutscene Ultrawide") for t in run.texts()) and \
        run.report["worker exit code"] == "1"


def test_missing_resolution_text_pattern(game):
    ini = custom(2560, 1080, Fix_FOV__Enabled="true")
    run = game.install(ini=ini).run("resolution-sites", "window-list", "internal", 1, 15, GAME_PAIR,
                                    "resolution", 2560, 1080, breaks=["resolution-string"])
    assert own_lines(run) == ["[error] Resolution String: Pattern scan failed."] + \
        expected_worker_lines(run, (2560, 1080))[1:]
    assert run.report["window list entry"] == "2560x1080"
    assert run.report["internal pair"] == "2560x1080"
    assert [r for r, _ in blocks(run)] == ["2560x1080"]
    assert later_fixes_ran(run)


@pytest.mark.parametrize("broken", ["resolution-window", "resolution-internal"])
def test_missing_list_pattern_skips_both_lists(game, broken):
    ini = custom(2560, 1080, Fix_FOV__Enabled="true")
    commands = ["resolution-sites", "restext", "game", "resolution", 2560, 1080]
    # The code of a broken pattern does not run any more; only the intact one is driven.
    commands += ["internal", 1, 15, GAME_PAIR] if broken == "resolution-window" else ["window-list"]
    run = game.install(ini=ini).run(*commands, breaks=[broken])
    assert own_lines(run) == [
        f"[info] Resolution String: Address is {address(run, 'resolution-string')}",
        "[error] Resolution List: Pattern scan(s) failed.",
        f"[info] Current Resolution: Address is {address(run, 'current-resolution')}",
        "[info] Resolution String: Replaced 3840 x 2160 with 2560 x 1080",
    ]
    if broken == "resolution-window":
        assert run.report["internal pair"] == "3840x2160"
    else:
        assert run.report["window list entry"] == "3840x2160"
    assert [r for r, _ in blocks(run)] == ["2560x1080"]
    assert later_fixes_ran(run)


def test_missing_current_resolution_pattern(game):
    ini = custom(2560, 1080, Fix_FOV__Enabled="true")
    run = game.install(ini=ini).run("resolution-sites", "window-list", "restext", "game",
                                    breaks=["current-resolution"])
    assert own_lines(run) == expected_worker_lines(run, (2560, 1080))[:-1] + [
        "[error] Current Resolution: Pattern scan failed.",
        "[info] Resolution String: Replaced 3840 x 2160 with 2560 x 1080",
    ]
    assert later_fixes_ran(run)


def test_missing_current_resolution_pattern_with_custom_resolution_off(game):
    run = game.install(ini=settings_with()).run(breaks=["current-resolution"])
    assert own_lines(run) == ["[error] Current Resolution: Pattern scan failed."]


# ---- the log under many resolution changes ----

def test_log_rotates_into_one_backup(game):
    # Each change logs a block of about 640 bytes: 40000 changes write about 25 MiB, past two rotations.
    changes = 40000
    run = game.install(ini=settings_with()).run("resolution-cycle", changes, 2560, 1080, 3440, 1440,
                                                timeout=600)
    assert run.report["resolution changes"] == str(changes)
    logs = sorted(p.name for p in game.folder.iterdir() if p.suffix == ".log")
    assert logs == ["Tarvosa.1.log", "Tarvosa.log"]
    backup = (game.folder / "Tarvosa.1.log").read_bytes()
    assert 10 * 1024 * 1024 - 1024 < len(backup) <= 10 * 1024 * 1024
    assert backup.endswith(b"\r\n") and run.log_bytes.endswith(b"\r\n"), "whole lines on both sides"
    assert b"Module Name: game.exe" not in backup + run.log_bytes, "the first file is gone, not kept as .2"
