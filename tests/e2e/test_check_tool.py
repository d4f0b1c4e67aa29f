"""tarvosa-check on the stand-in game's executable, on copies of it changed the way a game update changes
code, on files that are no x86-64 PE image, and on a running game; compared with the plugin's own log."""
import json
import re
import struct
import subprocess

import pytest

from conftest import BUILD, GAME_EXE, SHIPPED_INI, fully_on

TOOL = BUILD / "tarvosa-check.exe"
INTRO = "Intro Skip: Logos"  # held twice by a game started with --intro-copy (tests/game/intro_skip.cpp)
ADDRESS_LINE = re.compile(r"^(.*): Address is (game\.exe\+[0-9a-f]+)$")
USAGE = "usage: tarvosa-check [--json] <game.exe> | tarvosa-check [--json] --pid <process id>"
HOOK_FAILURE_LINE = re.compile(r"^(.*): Hook creation: (.*) at (game\.exe\+[0-9a-f]+)\.$")


class Check:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.lines = [l.rstrip("\r") for l in proc.stdout.splitlines()]
        self.errors = [l.rstrip("\r") for l in proc.stderr.splitlines()]

    def json(self):
        return json.loads(self.stdout)


def check(folder, *args, timeout=120):
    proc = subprocess.run(["wine", str(TOOL), *[str(a) for a in args]], cwd=folder, capture_output=True, text=True,
                          timeout=timeout, errors="replace")
    return Check(proc)


def by_label(report):
    return {step["label"]: step for step in report["steps"]}


def offset(address):
    return int(address.split("+")[1], 16)


def address(value):
    return f"game.exe+{value:x}"


class PeFile:
    """The bytes of a PE file and where its sections lie, to change a copy at an image offset."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.lfanew = struct.unpack_from("<I", self.data, 0x3C)[0]
        count, optional_size = struct.unpack_from("<H", self.data, self.lfanew + 6)[0], \
            struct.unpack_from("<H", self.data, self.lfanew + 20)[0]
        self.optional = self.lfanew + 24
        self.table = self.optional + optional_size
        self.sections = [struct.unpack_from("<IIII", self.data, self.table + 40 * i + 8) for i in range(count)]
        self.size_of_headers = struct.unpack_from("<I", self.data, self.optional + 60)[0]

    def file_offset(self, rva):
        if rva < self.size_of_headers:
            return rva
        for virtual_size, virtual_address, raw_size, raw_pointer in self.sections:
            if virtual_address <= rva < virtual_address + min(virtual_size, raw_size):
                return raw_pointer + rva - virtual_address
        raise ValueError(f"{rva:#x} has no bytes in the file")

    def flip(self, rva):
        self.data[self.file_offset(rva)] ^= 0xFF

    def put(self, rva, data):
        at = self.file_offset(rva)
        self.data[at:at + len(data)] = data

    def get(self, rva, length):
        at = self.file_offset(rva)
        return bytes(self.data[at:at + length])

    def section_field(self, index, field):
        return self.table + 40 * index + {"virtual_size": 8, "virtual_address": 12, "raw_size": 16,
                                          "raw_pointer": 20}[field]


def first_fixed_token(pattern):
    return next(i for i, token in enumerate(pattern.split()) if token != "??")


@pytest.fixture(scope="module")
def baseline(tmp_path_factory):
    folder = tmp_path_factory.mktemp("check-baseline")
    (folder / "game.exe").write_bytes(GAME_EXE.read_bytes())
    return check(folder, "--json", "game.exe").json()


@pytest.fixture
def changed_game(game, baseline):
    """A copy of the game, changed by a test, then checked by the tool and run with the plugin."""
    pe = PeFile(GAME_EXE.read_bytes())

    class Changed:
        def __init__(self):
            self.pe = pe
            self.folder = game.folder

        def check(self, *args):
            (game.folder / "game.exe").write_bytes(self.pe.data)
            return check(game.folder, *args, "game.exe")

        def plugin_log(self):
            (game.folder / "game.exe").write_bytes(self.pe.data)
            return game.install(ini=fully_on(SHIPPED_INI.read_text())).run().texts()

    return Changed()


def plugin_addresses(texts):
    return [m.groups() for m in map(ADDRESS_LINE.match, texts) if m]


def test_stand_in_game_finds_every_step_once_and_every_fix_on(game):
    text = check(game.folder, "game.exe")
    result = check(game.folder, "--json", "game.exe")
    report = result.json()
    steps = report["steps"]
    assert text.returncode == 0 and result.returncode == 0
    assert report["image"] == "game.exe" and report["source"] == "game.exe"
    assert all(s["found"] and s["matches"] == 1 and not s["other_matches"] for s in steps)
    assert all(s["verdict"] == "on" for s in steps)
    fixes = len({s["failure_line"] for s in steps})
    assert report["summary"] == {"on": fixes, "off": 0, "doubtful": 0}
    # One line per step in the plugin's order, naming what the JSON names, then the summary.
    assert text.lines[0].startswith("game.exe: image of 0x")
    assert len(text.lines) == len(steps) + 2
    for line, step in zip(text.lines[1:], steps):
        assert line.startswith(f"{step['label']}: found, 1 match, {step['address']}"), line
        assert line.endswith("-> on") and "MORE THAN ONE" not in line
        for change in step["changes"]:
            assert change["address"] in line
    assert text.lines[-1] == f"Summary: {fixes} fixes on, 0 off, 0 doubtful"


def test_every_address_is_the_one_the_plugin_logs(game, baseline):
    texts = game.install(ini=fully_on(SHIPPED_INI.read_text())).run().texts()
    assert plugin_addresses(texts) == [(s["label"], s["address"]) for s in baseline["steps"]]


def test_every_change_is_described(baseline):
    steps = by_label(baseline)
    kinds = {c["kind"] for s in baseline["steps"] for c in s["changes"]}
    assert kinds >= {"hook", "store", "relative"}
    for step in baseline["steps"]:
        for change in step["changes"]:
            assert change["in_image"], (step["label"], change)
            if change["kind"] == "hook":
                assert change["accepted"], (step["label"], change)
            if change.get("from") != "target":
                assert change["address"] == address(offset(step["address"]) + change["offset"])
    # The intro's stores show the game's own constant and flag, untouched by any plugin.
    assert [c["bytes"] for c in steps[INTRO]["changes"]] == ["04", "01"]


@pytest.mark.parametrize("label, partner", [
    ("Movies", None),                                         # a step with one pattern
    ("HUD: Objects: Res Change", "HUD: Objects: Realtime"),   # two patterns that only apply together
])
def test_a_broken_pattern_is_missing_and_its_fix_off(changed_game, baseline, label, partner):
    step = by_label(baseline)[label]
    changed_game.pe.flip(offset(step["address"]) + first_fixed_token(step["pattern"]))
    result = changed_game.check("--json")
    report = result.json()
    steps = by_label(report)
    assert result.returncode == 1
    assert (steps[label]["found"], steps[label]["matches"], steps[label]["verdict"]) == (False, 0, "off")
    if partner:
        assert steps[partner]["found"] and steps[partner]["step_missing"] and steps[partner]["verdict"] == "off"
    untouched = {l for l in steps if l not in (label, partner)}
    assert all(steps[l] == by_label(baseline)[l] for l in untouched)
    assert report["summary"]["off"] == 1
    text = changed_game.check()
    assert f"{label}: missing, 0 matches -> off" in text.lines
    # The plugin says the same: the step's failure line, and no address line for it.
    texts = changed_game.plugin_log()
    assert steps[label]["failure_line"] in texts
    assert label not in dict(plugin_addresses(texts))


def test_code_duplicated_earlier_is_flagged(changed_game, baseline):
    step = by_label(baseline)["HUD: Size"]
    original = offset(step["address"])
    code = changed_game.pe.get(original, len(step["pattern"].split()))
    # The slack between the section table and the first section: image bytes that the game never runs.
    earlier = changed_game.pe.size_of_headers - 0x80
    assert changed_game.pe.get(earlier, len(code)) == bytes(len(code))
    changed_game.pe.put(earlier, code)
    result = changed_game.check("--json")
    steps = by_label(result.json())
    assert result.returncode == 1
    assert steps["HUD: Size"]["matches"] == 2
    assert steps["HUD: Size"]["address"] == address(earlier)
    assert steps["HUD: Size"]["other_matches"] == [step["address"]]
    assert steps["HUD: Size"]["verdict"] == "doubtful"
    line = next(l for l in changed_game.check().lines if l.startswith("HUD: Size: "))
    assert f"2 matches (MORE THAN ONE: the plugin takes the lowest), {address(earlier)}, also {step['address']}" in line
    assert ("HUD: Size", address(earlier)) in plugin_addresses(changed_game.plugin_log())


def test_an_unrelocatable_hook_point_is_refused_with_the_kits_reason(changed_game, baseline):
    step = by_label(baseline)["FOV: Cutscene Ultrawide"]
    site = offset(step["changes"][1]["address"])  # the second hook, past the matched bytes
    changed_game.pe.put(site, bytes.fromhex("66 E9 00 00"))  # jmp rel16: no form of it works elsewhere
    result = changed_game.check("--json")
    fov = by_label(result.json())["FOV: Cutscene Ultrawide"]
    assert result.returncode == 1
    assert fov["matches"] == 1 and fov["verdict"] == "off"
    assert fov["changes"][0]["accepted"] and not fov["changes"][1]["accepted"]
    refused = fov["changes"][1]
    line = next(l for l in changed_game.check().lines if l.startswith("FOV: Cutscene Ultrawide: "))
    assert f"hook at {address(site)}: refused, {refused['reason']} at {refused['reason_address']}" in line
    failures = [m.groups() for m in map(HOOK_FAILURE_LINE.match, changed_game.plugin_log()) if m]
    assert failures == [("FOV: Cutscene Ultrawide", refused["reason"], refused["reason_address"])]


def write_pe(folder, name, change):
    pe = PeFile(GAME_EXE.read_bytes())
    change(pe)
    (folder / name).write_bytes(pe.data)
    return name


def set_machine(value):
    return lambda pe: struct.pack_into("<H", pe.data, pe.lfanew + 4, value)


BAD_FILES = [  # file name, how it is made from the game, a phrase of the reason
    ("32bit.exe", set_machine(0x14C), "not an x86-64 image: a 32-bit x86 image (machine 0x14c)"),
    ("arm64.exe", set_machine(0xAA64), "not an x86-64 image: an ARM64 image (machine 0xaa64)"),
    ("truncated.exe", lambda pe: pe.data.__delitem__(slice(len(pe.data) * 3 // 5, None)), "truncated file: section"),
    ("outside.exe", lambda pe: struct.pack_into("<I", pe.data, pe.section_field(1, "raw_pointer"), 0x7FFFFF00),
     "points outside the file"),
    ("overlap.exe", lambda pe: struct.pack_into("<I", pe.data, pe.section_field(1, "virtual_address"),
                                                pe.sections[0][1] + 0x1000), "overlaps section 1 (.text)"),
    ("absurd.exe", lambda pe: struct.pack_into("<I", pe.data, pe.optional + 56, 0xFFFFF000),
     "absurd image size 0xfffff000"),
]


@pytest.mark.parametrize("name, change, reason", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_a_file_that_is_no_x86_64_image_gets_one_line_and_status_2(tmp_path, name, change, reason):
    result = check(tmp_path, write_pe(tmp_path, name, change))
    assert result.returncode == 2
    assert result.stdout == ""
    assert len(result.errors) == 1 and result.errors[0].startswith(f"tarvosa-check: {name}: ")
    assert reason in result.errors[0]


def test_paths_and_arguments_that_cannot_be_checked(tmp_path):
    (tmp_path / "folder").mkdir()
    (tmp_path / "notes.txt").write_text("not a program\n")
    (tmp_path / "empty.exe").write_bytes(b"")
    cases = [  # arguments, the one line on the error stream
        (["missing.exe"], "tarvosa-check: missing.exe: no such file"),
        (["folder"], "tarvosa-check: folder: is a folder, not a file"),
        (["notes.txt"], "tarvosa-check: notes.txt: not a PE image (no MZ header)"),
        (["empty.exe"], "tarvosa-check: empty.exe: not a PE image (no MZ header)"),
        (["NUL"], "tarvosa-check: NUL: is not a regular file"),  # a device: reading it must not wait
        ([], USAGE),
        (["--frobnicate", "game.exe"], USAGE),
        (["--pid", "twelve"], USAGE),
    ]
    for args, line in cases:
        result = check(tmp_path, *args)
        assert (result.returncode, result.errors, result.stdout) == (2, [line], ""), args


def test_json_says_why_nothing_could_be_checked(tmp_path):
    result = check(tmp_path, "--json", "missing.exe")
    assert result.returncode == 2
    assert result.json() == {"source": "missing.exe", "error": "no such file"}


USAGE_ERRORS_WITH_JSON = [  # arguments: --json asked for, and nothing the tool can check
    ["--json"],
    ["--json", "--frobnicate", "game.exe"],
    ["--frobnicate", "--json", "game.exe"],  # --json after the word the tool stops reading at
    ["--json", "--pid", "twelve"],
    ["--json", "first.exe", "second.exe"],
]


@pytest.mark.parametrize("args", USAGE_ERRORS_WITH_JSON, ids=" ".join)
def test_json_says_so_for_a_usage_error_too(tmp_path, args):
    result = check(tmp_path, *args)
    assert (result.returncode, result.errors) == (2, [USAGE])
    assert result.json() == {"error": USAGE}


def test_a_process_that_cannot_be_opened(tmp_path):
    result = check(tmp_path, "--pid", "4294967280")
    assert result.returncode == 2 and result.stdout == ""
    assert len(result.errors) == 1
    assert result.errors[0].startswith("tarvosa-check: process 4294967280: cannot open process 4294967280 (error ")


def check_running_game(game, options=(), commands=(), keys=()):
    """Starts the game without the plugin, with `options`, runs pid and `commands`, and reads its report lines
    until it has given the pid and every key in `keys`; then checks the running process as text and as JSON
    and ends it. Gives (pid, {key: value}, JSON check, text check)."""
    proc = subprocess.Popen(["wine", str(game.folder / "game.exe"), "--no-plugin", *options, "none", "pid",
                             *commands, "sleep", "60000"],
                            cwd=game.folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        reports = {}
        while not all(key in reports for key in ("pid", *keys)):
            line = proc.stdout.readline().strip()
            assert line, f"the game ended before it reported pid and {keys}"
            key, _, value = line.partition(": ")
            reports[key] = value
        pid = int(reports["pid"])
        result = check(game.folder, "--json", "--pid", pid)
        text = check(game.folder, "--pid", pid)
    finally:
        proc.kill()
        proc.wait(timeout=30)
    return pid, reports, result, text


def test_a_running_game_is_read_from_its_memory(game, baseline):
    pid, _, result, text = check_running_game(game)
    report = result.json()
    assert result.returncode == 0, "every fix on, as in the file"
    assert report["source"] == f"process {pid}" and report["image"] == "game.exe"
    assert report["unreadable_pages"] == 0
    assert [(s["label"], s["address"], s["matches"]) for s in report["steps"]] == \
        [(s["label"], s["address"], s["matches"]) for s in baseline["steps"]]
    assert text.lines[0].startswith(f"game.exe: image of 0x") and text.lines[0].endswith(f"from process {pid}")


def test_a_running_game_that_holds_the_intro_twice_makes_that_fix_doubtful(game, baseline):
    _, reports, result, text = check_running_game(game, options=("--intro-copy",), commands=("intro-code",),
                                                  keys=("intro copy code",))
    report = result.json()
    steps = by_label(report)
    copy = address(int(reports["intro copy code"].split()[0], 16))  # the copy's match, as the game reports it
    assert result.returncode == 1 and text.returncode == 1
    assert (steps[INTRO]["matches"], steps[INTRO]["verdict"]) == (2, "doubtful")
    assert steps[INTRO]["address"] == by_label(baseline)[INTRO]["address"], "the lowest: the game's own"
    assert steps[INTRO]["other_matches"] == [copy]
    assert all(s["matches"] == 1 and s["verdict"] == "on" for s in report["steps"] if s["label"] != INTRO)
    fixes = len({s["failure_line"] for s in report["steps"]})
    assert report["summary"] == {"on": fixes - 1, "off": 0, "doubtful": 1}
    intro = next(l for l in text.lines if l.startswith(INTRO))
    assert f"2 matches (MORE THAN ONE: the plugin takes the lowest), {steps[INTRO]['address']}, also {copy}" in intro
    assert intro.endswith("-> doubtful")
    assert text.lines[-1] == f"Summary: {fixes - 1} fixes on, 0 off, 1 doubtful"
