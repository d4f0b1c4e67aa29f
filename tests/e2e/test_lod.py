"""Level-of-detail distances in the stand-in game: the multiplier gate, the seven hooks and their log lines."""
import struct

import pytest

from conftest import settings_with

# Every routine once, with the game values the tests below expect to see scaled.
ALL_COMMANDS = ["lod-code", "lod-bg", "0.75", "lod-terrain", "lod-char", "4000", "lod-far", "3000",
                "lod-near", "2000", "lod-parts", "lod-hlod", "10000", "1"]

LABELS = [  # pattern name in the stand-in game, log label, lod-code key
    ("lod-bg", "LOD: Background Mesh Quality", "bg"),
    ("lod-terrain", "LOD: Terrain Quality", "terrain"),
    ("lod-char", "LOD: Character Draw Distance", "char"),
    ("lod-far", "LOD: Model Draw Distance: Far", "far"),
    ("lod-near", "LOD: Model Draw Distance: Near", "near"),
    ("lod-parts", "LOD: Parts Draw Distance", "parts"),
    ("lod-hlod", "LOD: HLOD Draw Distance", "hlod"),
]


def f32(value):
    """The single-precision float nearest to value, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", float(value)))[0]


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", float(value)))[0]


def reported(run, key):
    """A float the game reported, read back to single precision."""
    return f32(run.report[key])


def lod_messages(run):
    return [m for m in run.messages() if m.split("] ", 1)[1].startswith("LOD:")]


def address_line(run, name):
    label, key = {n: (l, k) for n, l, k in LABELS}[name]
    return f"[info] {label}: Address is game.exe+{run.report['lod-code ' + key]}"


def run_lod(game, multiplier, breaks=(), commands=ALL_COMMANDS):
    run = game.install(ini=settings_with(LOD_Distance__Multiplier=multiplier)).run(*commands, breaks=breaks)
    # The game reports no exit code when the worker had already ended before it looked for new threads.
    assert run.report.get("worker exit code", "1") == "1"
    assert run.report["game"] == "still running"
    return run


def expect_game_values(run):
    """What the game's own code computes from ALL_COMMANDS when no hook is in place."""
    assert reported(run, "lod-bg xmm1") == f32(0.75)
    assert reported(run, "lod-bg scaled") == f32(75)
    assert reported(run, "lod-terrain xmm0") == f32(0.25), "the game's quality load ran"
    assert run.report["lod-terrain rax"] == f"0x{f32_bits(1234):016x}", "the game's distance load ran"
    assert reported(run, "lod-char xmm8") == 4000
    assert reported(run, "lod-far xmm6") == 3000
    assert reported(run, "lod-near xmm8") == 2000
    assert run.report["lod-parts flag"] == "0"
    assert reported(run, "lod-parts distance") == 777
    assert reported(run, "lod-parts returned") == 1500, "the getter's own default"
    assert run.all("lod-hlod distance") == ["10000"]
    assert run.all("lod-hlod beyond") == ["yes"]


@pytest.mark.parametrize("multiplier", ["1", "1.0", "0.99", "0.5", "0.1"])
def test_multiplier_up_to_one_leaves_the_game_alone(game, multiplier):
    run = run_lod(game, multiplier)
    assert lod_messages(run) == []
    expect_game_values(run)


def test_address_lines_name_each_match_in_order(game):
    run = run_lod(game, "2")
    assert lod_messages(run) == [address_line(run, name) for name, _, _ in LABELS]
    assert not [m for m in run.messages() if not m.startswith("[info]")]


def test_multiplier_two_gives_each_scaled_value(game):
    run = run_lod(game, "2")
    assert reported(run, "lod-bg xmm1") == 0.5
    assert reported(run, "lod-bg scaled") == 50, "the game multiplied by the new factor"
    assert reported(run, "lod-terrain xmm0") == f32(1.6)
    assert run.report["lod-terrain rax"] == "0x0000000045fa0000", "8000.0, bits 32 to 63 clear"
    assert reported(run, "lod-terrain distance") == 8000
    assert reported(run, "lod-terrain one") == 1, "the code after the resume point ran"
    assert reported(run, "lod-char xmm8") == 10000
    assert reported(run, "lod-far stored") == 6000, "the instruction at the hook point sees the new value"
    assert reported(run, "lod-far xmm6") == 6000
    assert reported(run, "lod-near seen") == 4000, "the called routine sees the new value"
    assert reported(run, "lod-near xmm8") == 4000
    assert run.report["lod-parts flag"] == "1"
    assert reported(run, "lod-parts distance") == 10000
    assert reported(run, "lod-parts returned") == 10000, "the getter takes the record's distance"
    assert run.all("lod-hlod distance") == ["20000"]
    assert run.all("lod-hlod beyond") == ["no"], "15000 now lies within the HLOD distance"


@pytest.mark.parametrize("multiplier, quality, terrain_xmm0, far, hlod", [
    ("10", 0.1, 8.0, 25000, 25000),  # the largest multiplier: every base distance is capped
    ("6.25", 0.16, 5.0, 18750, 25000),  # terrain 6.25 x 4000 is exactly the cap
])
def test_large_multipliers_reach_the_cap(game, multiplier, quality, terrain_xmm0, far, hlod):
    run = run_lod(game, multiplier)
    assert reported(run, "lod-bg xmm1") == f32(quality)
    assert reported(run, "lod-terrain xmm0") == f32(terrain_xmm0)
    assert run.report["lod-terrain rax"] == f"0x{f32_bits(25000):016x}"
    assert reported(run, "lod-char xmm8") == 25000
    assert reported(run, "lod-far xmm6") == far
    assert reported(run, "lod-parts distance") == 25000
    assert run.all("lod-hlod distance") == [str(hlod)]


@pytest.mark.parametrize("start, passes", [
    ("10000", ["20000", "25000"]),  # the same record scaled again on the second pass, then capped
    ("20000", ["25000", "25000"]),
])
def test_hlod_distance_over_two_passes(game, start, passes):
    run = run_lod(game, "2", commands=["lod-hlod", start, "2"])
    assert run.all("lod-hlod distance") == passes
    assert run.all("lod-hlod beyond") == ["no", "no"]
    assert run.report["lod-hlod switches"] == "0"


def test_terrain_loads_never_run_while_hooked(game):
    run = run_lod(game, "2", commands=["lod-terrain", "lod-terrain"])
    assert run.all("lod-terrain xmm0") == ["1.60000002"] * 2, "not the game's 0.25"
    assert run.all("lod-terrain rax") == ["0x0000000045fa0000"] * 2, "not the bits of 1234.0"


# Each routine's command, and the value it reports with the multiplier 2 (hooked) and without a hook.
ROUTINES = {
    "lod-bg": (["lod-bg", "0.75"], "lod-bg xmm1", 0.5, 0.75),
    "lod-terrain": (["lod-terrain"], "lod-terrain xmm0", 1.6, 0.25),
    "lod-char": (["lod-char", "4000"], "lod-char xmm8", 10000, 4000),
    "lod-far": (["lod-far", "3000"], "lod-far xmm6", 6000, 3000),
    "lod-near": (["lod-near", "2000"], "lod-near xmm8", 4000, 2000),
    "lod-parts": (["lod-parts"], "lod-parts distance", 10000, 777),
    "lod-hlod": (["lod-hlod", "10000", "1"], "lod-hlod distance", 20000, 10000),
}
MODEL = ("lod-far", "lod-near")


@pytest.mark.parametrize("broken", [name for name, _, _ in LABELS])
def test_one_missing_pattern_skips_only_its_hooks(game, broken):
    """The model step needs both of its patterns; every other step stands alone. A broken pattern's code
    is not run: its bytes are no longer valid game code."""
    commands = ["lod-code"]
    for name, (command, _, _, _) in ROUTINES.items():
        if name != broken:
            commands += command
    run = run_lod(game, "2", breaks=[broken], commands=commands)
    expected = []
    for name, label, _ in LABELS:
        if name == broken and name not in MODEL:
            expected.append(f"[error] {label}: Pattern scan failed.")
        elif name in MODEL and broken in MODEL:
            if name == "lod-far":
                expected.append("[error] LOD: Model Draw Distance: Pattern scan(s) failed.")
        else:
            expected.append(address_line(run, name))
    assert lod_messages(run) == expected
    for name, (_, key, hooked, unhooked) in ROUTINES.items():
        if name == broken:
            continue
        hook_missing = name in MODEL and broken in MODEL
        assert reported(run, key) == f32(unhooked if hook_missing else hooked), name
