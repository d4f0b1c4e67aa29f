"""The main job for a newcomer: one short scripted session of the stand-in game, played twice, once by the
game alone (no plugin loaded) and once with Tarvosa and the shipped Tarvosa.ini switched fully on. Prints
the plugin's log, then a table of what the game saw in both runs, one row per thing a fix changes (or
rightly leaves alone), with a line saying what the fix did.

Run it through scripts/demo.sh, which builds everything and starts Wine first. tests/e2e/test_demo.py
imports this file and runs play_session()."""
import dataclasses
import math
import pathlib
import shutil
import struct
import subprocess
import sys
from typing import Callable, Optional

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import BUILD, SHIPPED_INI, Game, Run, fully_on  # noqa: E402

CUSTOM = (2560, 1080)  # the custom resolution the demo's settings ask for
LOD_MULTIPLIER = "2"
GAME_PAIR = 3840 | 2160 << 32  # what the game's internal-resolution list holds for its 3840x2160 entry
MISSING = "(none)"
SHAPE_NAMES = {(16, 9): "16:9", (64, 27): "21:9 ultrawide", (43, 18): "21:9 ultrawide", (16, 3): "48:9",
               (8, 5): "16:10"}


@dataclasses.dataclass(frozen=True)
class Row:
    fix: str  # the fix, short for its section of Tarvosa.ini
    what: str  # what the game saw
    show: Callable[[dict], str]  # the reports of the row's step -> the value shown
    acts: bool  # whether the fix should change the value on this display
    why: str  # what the fix did, in plain words


@dataclasses.dataclass(frozen=True)
class Step:
    command: tuple  # a command of the stand-in game with its arguments
    rows: tuple = ()


@dataclasses.dataclass(frozen=True)
class Scene:
    title: str
    display: Optional[tuple]  # (width, height) the game switches its output to first, if any
    steps: tuple


def shortest(word):
    """A float the game printed with nine digits, as the shortest text that reads back to the same float
    (the game's 1.60000002 is the float nearest to 1.6); any other word as it is."""
    try:
        bits = struct.pack("<f", float(word))
    except (ValueError, OverflowError):
        return word
    for digits in range(1, 10):
        text = f"{float(word):.{digits}g}"
        if "e" not in text and struct.pack("<f", float(text)) == bits:
            return text
    return word


def seen(key):
    return lambda reports: " ".join(shortest(w) for w in reports.get(key, MISSING).split())


def worded(key, words):
    return lambda reports: words.get(reports.get(key), MISSING)


def intro_stage(reports):
    """"<stage> <flag> <copied byte>" as the game reports its start-up choice; the last is not the fix's."""
    words = reports.get("intro stage", "").split()
    return f"stage {words[0]} flag {words[1]}" if len(words) >= 2 else MISSING


def hud_area(reports):
    width, height = reports.get("hudsize width"), reports.get("hudsize height")
    return f"{width}x{height}" if width and height else MISSING


def fov_step(acts, why):
    return Step(("fov", 0.75, 2, 3, 4), (Row("FOV", "cutscene FOV lanes (xmm4)", seen("fov 1"), acts, why),))


def movies_step(acts, why):
    return Step(("movies", 0), (Row("Movies", "movie player's value (rax)", seen("movies rax"), acts, why),))


def bg_black_step(acts, why):
    return Step(("hudobj", "bg_black", 7680, 2160, 1),
                (Row("HUD", "background bg_black", seen("hudobj size"), acts, why),))


def blur_step(acts, why):
    return Step(("blur", "Blur_bg", 7680, 2160, 1), (Row("HUD", "blur background Blur_bg", seen("blur size"),
                                                         acts, why),))


def internal_step(index, why):
    return Step(("internal", 1, index, GAME_PAIR),
                (Row("Resolution", f"render size at scale step {index}", seen("internal pair"), True, why),))


W, H = CUSTOM
SESSION = (
    Scene("Start-up and the resolution menu", None, (
        Step(("intro",), (Row("Intro Skip", "first start-up stage", intro_stage, True,
                              "stage 4 would play the logo movies; 7 skips them"),)),
        Step(("window-list",), (Row("Resolution", "3840x2160 entry of the list", seen("window list entry"),
                                    True, f"the list offers your {W}x{H} instead"),)),
        Step(("restext", "game"), (Row("Resolution", "text shown for that entry", seen("text"), True,
                                       "the menu names your resolution"),)),
        internal_step(15, "the game renders at your resolution (100 %)"),
        internal_step(10, "75 % of your resolution, not of 3840x2160"),
    )),
    Scene("the game's own shape", (1920, 1080), (
        fov_step(False, "left alone: 16:9 needs no correction"),
        movies_step(False, "left alone: 16:9 needs no correction"),
        bg_black_step(False, "left alone: 16:9 is covered as drawn"),
    )),
    Scene("", (2560, 1080), (
        Step(("fov", 0.75, 2, 3, 4), (
            Row("FOV", "cutscene FOV lanes (xmm4)", seen("fov 1"), True,
                "its FOV value (low lane) forced to 1.0"),
            Row("FOV", "same, 2nd camera routine", seen("fov 2"), True, "the same in the next routine"),
        )),
        movies_step(True, "set to 100 on a screen wider than 16:9"),
        bg_black_step(False, "left alone: backgrounds cover up to 32:9"),
        blur_step(False, "kept at its 7680x2160 base size"),
    )),
    Scene("", (3440, 1440), (
        fov_step(True, "forced to 1.0: wider than 16:9"),
        movies_step(True, "set to 100: wider than 16:9"),
    )),
    Scene("three 16:9 screens side by side", (5760, 1080), (
        bg_black_step(True, "stretched 1.5x (48:9 / 32:9) over all 3 screens"),
        blur_step(True, "stretched the same way"),
    )),
    Scene("", (1920, 1200), (
        bg_black_step(True, "made taller (2160 / 0.9) to cover the screen"),
        blur_step(True, "made taller the same way"),
        Step(("hudsize", 1920, 1200), (Row("HUD", "HUD area handed over", hud_area, True,
                                           "kept 16:9 instead of stretched to 16:10"),)),
        Step(("mouse1", 1080), (Row("HUD", "height mouse 1 maps onto", seen("mouse1 xmm0"), True,
                                    "the real output height, so clicks land"),)),
        Step(("mouse2", 1080), (Row("HUD", "height mouse 2 maps onto", seen("mouse2 xmm0"), True,
                                    "the same for the second mapping"),)),
        fov_step(False, "left alone: not wider than 16:9"),
        movies_step(False, "left alone: not wider than 16:9"),
    )),
    Scene("Menus, with the game's own dynamic-FPS option on", None, (
        Step(("fps-option", 1)),
        Step(("framegen",), (Row("Framegen", "frame generation, menu open", seen("framegen"), True,
                                 "frame generation keeps running in menus"),)),
        Step(("frameskip", 1), (Row("Frameskip", "game's check says skip", worded(
            "frameskip jumped", {"no": "frame skipped", "yes": "frame kept"}), True,
            "Frameskip = false: no frame is dropped"),)),
        Step(("fps-target", 8), (Row("FPS target", "target at 8 ms a frame", seen("fps target stored"), True,
                                     "TargetFPS = 0: the real rate, 1000 / 8 ms"),)),
        Step(("fps-target", 40), (Row("FPS target", "target at 40 ms a frame", seen("fps target stored"),
                                      True, "25 fps raised to the lowest target, 30"),)),
        Step(("menu-input", 120), (Row("Menu input", "menu speed factor at 120 fps", seen("menu input xmm0"),
                                       True, "60 / 120: menus move as at 60 fps"),)),
        Step(("menu-input", 30), (Row("Menu input", "menu speed factor at 30 fps", seen("menu input xmm0"),
                                      True, "60 / 30, in steps of a quarter"),)),
    )),
    Scene(f"Level of detail, multiplier {LOD_MULTIPLIER}", None, (
        Step(("lod-bg", 0.75), (Row("LOD", "background mesh quality", seen("lod-bg xmm1"), True,
                                    "1 / multiplier"),)),
        Step(("lod-terrain",), (
            Row("LOD", "terrain quality", seen("lod-terrain xmm0"), True, "multiplier x 0.8"),
            Row("LOD", "terrain draw distance", seen("lod-terrain distance"), True, "multiplier x 4000"),
        )),
        Step(("lod-char", 4000), (Row("LOD", "character draw distance", seen("lod-char xmm8"), True,
                                      "multiplier x 5000"),)),
        Step(("lod-far", 3000), (Row("LOD", "far model draw distance", seen("lod-far stored"), True,
                                     "the game's own distance, doubled"),)),
        Step(("lod-near", 2000), (Row("LOD", "near model draw distance", seen("lod-near seen"), True,
                                      "the game's own distance, doubled"),)),
        Step(("lod-parts",), (Row("LOD", "parts draw distance", seen("lod-parts returned"), True,
                                  "multiplier x 5000, not the game's 1500"),)),
        Step(("lod-hlod", 10000, 1), (
            Row("LOD", "HLOD switch distance", seen("lod-hlod distance"), True, "doubled"),
            Row("LOD", "object 15000 away drawn as", worded(
                "lod-hlod beyond", {"yes": "HLOD model", "no": "full model"}), True,
                "within the doubled distance: full detail"),
        )),
        Step(("lod-hlod", 20000, 1), (Row("LOD", "HLOD switch distance", seen("lod-hlod distance"), True,
                                          "doubled, but capped at 25000"),)),
    )),
)
FIXES = ("Intro Skip", "Resolution", "FOV", "Movies", "HUD", "Framegen", "Frameskip", "FPS target",
         "Menu input", "LOD")


@dataclasses.dataclass
class Result:
    scene: Scene
    row: Row
    before: str
    after: str

    @property
    def changed(self):
        return self.before != self.after

    @property
    def as_expected(self):
        return MISSING not in (self.before, self.after) and self.changed == self.row.acts


@dataclasses.dataclass
class Session:
    alone: Run  # the game without the plugin
    tarvosa: Run  # the game with the plugin and every fix on
    results: list

    def problems(self):
        found = [f"{r.row.fix}: {r.row.what}: {r.before} -> {r.after}" for r in self.results
                 if not r.as_expected]
        if self.tarvosa.report.get("worker exit code") != "1":
            found.append("the plugin's worker did not end with exit code 1")
        if "plugin loaded" in self.alone.report:
            found.append("the plugin was loaded in the run without it")
        for name, run in (("game alone", self.alone), ("with Tarvosa", self.tarvosa)):
            if run.returncode != 0 or run.report.get("game") != "still running":
                found.append(f"{name}: the game stopped early ({run.returncode}): {run.stderr.strip()}")
        return found


def session_commands():
    """Every step's command, each behind a mark naming the step, with the display changes between scenes."""
    words, number = [], 0
    for scene in SESSION:
        if scene.display:
            words += ["resolution", *scene.display]
        for step in scene.steps:
            words += ["mark", str(number), *step.command]
            number += 1
    return [str(w) for w in words]


def reports_by_step(run):
    """{step number: {key: value}} from the reports that follow each mark."""
    steps, current = {}, None
    for key, value in run.reports:
        if key == "mark":
            current = steps.setdefault(int(value), {})
        elif current is not None:
            current[key] = value
    return steps


def play(folder, with_plugin, timeout=60):
    folder = pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    game = Game(folder)
    if with_plugin:
        game.install(ini=fully_on(SHIPPED_INI.read_text(), *CUSTOM, multiplier=LOD_MULTIPLIER))
    options = [] if with_plugin else ["--no-plugin"]
    args = ["wine", str(folder / "game.exe"), *options, "Tarvosa.asi", *session_commands()]
    proc = subprocess.run(args, cwd=folder, capture_output=True, text=True, errors="replace", timeout=timeout)
    return Run(folder, proc, folder / "Tarvosa.log")


def play_session(folder):
    """Plays the session without and with the plugin in two game folders below `folder`."""
    folder = pathlib.Path(folder)
    alone, tarvosa = play(folder / "alone", False), play(folder / "tarvosa", True)
    before, after = reports_by_step(alone), reports_by_step(tarvosa)
    results, number = [], 0
    for scene in SESSION:
        for step in scene.steps:
            for row in step.rows:
                results.append(Result(scene, row, row.show(before.get(number, {})),
                                      row.show(after.get(number, {}))))
            number += 1
    return Session(alone, tarvosa, results)


def logged_metrics(run):
    """{"WxH": {metric: value}} from the blocks the plugin logs at each change of output resolution."""
    found, current = {}, None
    for text in run.texts():
        name, _, value = text.removeprefix("Current Resolution: ").partition(": ")
        if not text.startswith("Current Resolution: "):
            current = None
        elif name == "Resolution":
            current = found.setdefault(value, {})
        elif current is not None:
            current[name] = value
    return found


def shape_name(width, height):
    divisor = math.gcd(width, height)
    return SHAPE_NAMES.get((width // divisor, height // divisor), f"{width // divisor}:{height // divisor}")


def display_title(scene, metrics):
    """The game switches its output to this shape; the second line is what the plugin logged about it."""
    width, height = scene.display
    title = f"The game's output becomes {width}x{height}, {shape_name(width, height)}"
    if scene.title:
        title += f" ({scene.title})"
    m = metrics.get(f"{width}x{height}")
    if not m:
        return [title, "    Tarvosa logged nothing for it"]
    bars = "no bars"
    if m.get("fHUDWidthOffset", "0") != "0":
        bars = f"bars of {m['fHUDWidthOffset']} px left and right"
    elif m.get("fHUDHeightOffset", "0") != "0":
        bars = f"bars of {m['fHUDHeightOffset']} px top and bottom"
    aspect = f"aspect {m.get('fAspectRatio')} = {m.get('fAspectMultiplier')} x 16:9"
    area = f"16:9 HUD area {m.get('fHUDWidth')}x{m.get('fHUDHeight')}"
    return [title, f"    Tarvosa logged: {aspect}; {area}, {bars}"]


def table(session):
    """The before/after table as lines of text."""
    results = session.results
    widths = [max(len(text) for text in column) for column in zip(
        *[(r.row.fix, r.row.what, r.before, r.after) for r in results],
        ("fix", "what the game saw", "game alone", "with Tarvosa"))]

    def line(fix, what, before, arrow, after, why):
        return (f"  {fix:<{widths[0]}}  {what:<{widths[1]}}  {before:>{widths[2]}} {arrow} "
                f"{after:<{widths[3]}}  {why}").rstrip()

    metrics = logged_metrics(session.tarvosa)
    lines = [line("fix", "what the game saw", "game alone", "  ", "with Tarvosa", "what the fix did")]
    scene = None
    for r in results:
        if r.scene is not scene:
            scene = r.scene
            title = display_title(scene, metrics) if scene.display else [scene.title]
            lines += ["- " + title[0], *title[1:]]
        arrow = "->" if r.changed else "=="
        why = r.row.why if r.as_expected else f"!! UNEXPECTED: {r.row.why}"
        lines.append(line(r.row.fix, r.row.what, r.before, arrow, r.after, why))
    lines += ["",
              "->  the fix changed what the game saw      ==  the fix rightly left the game's own value",
              "game alone:   game.exe --no-plugin, the same session without Tarvosa",
              f"with Tarvosa: dist/Tarvosa.ini with every fix on ({W}x{H}, LOD multiplier {LOD_MULTIPLIER}, "
              "TargetFPS 0, Frameskip false)"]
    return lines


def main(folder=BUILD / "demo"):
    session = play_session(folder)
    print("==== Tarvosa.log " + "=" * 83)
    print(session.tarvosa.log.replace("\r\n", "\n"), end="")
    print("==== What the game saw, before and after each fix " + "=" * 50)
    print("\n".join(table(session)))
    problems = session.problems()
    for problem in problems:
        print(f"!! {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
