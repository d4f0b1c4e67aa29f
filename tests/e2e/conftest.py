"""Runs the stand-in game under Wine with the plugin beside it and reads what it reported."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

BUILD = pathlib.Path(os.environ.get("TARVOSA_BUILD_DIR", "build"))
SOURCE = pathlib.Path(os.environ.get("TARVOSA_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
GAME_EXE = BUILD / "tests" / "game" / "game.exe"
LAUNCHER_EXE = BUILD / "tests" / "game" / "launcher.exe"
PLUGIN = BUILD / "Tarvosa.asi"
SHIPPED_INI = SOURCE / "dist" / "Tarvosa.ini"
SETTINGS_KEYS = [  # section, key, default: the order in which the plugin reads and logs them
    ("Intro Skip", "Enabled", "false"),
    ("Custom Resolution", "Enabled", "false"),
    ("Custom Resolution", "Width", "0"),
    ("Custom Resolution", "Height", "0"),
    ("Menu Framegen", "Enabled", "false"),
    ("LOD Distance", "Multiplier", "1"),
    ("Fix FOV", "Enabled", "false"),
    ("Fix HUD", "Enabled", "false"),
    ("Fix Movies", "Enabled", "false"),
    ("Dynamic FPS", "Enabled", "false"),
    ("Dynamic FPS", "TargetFPS", "0"),
    ("Dynamic FPS", "Frameskip", "true"),
]


def ini_text(settings):
    """settings: {"Section": {"Key": "value"}} -> INI text."""
    lines = []
    for section, keys in settings.items():
        lines.append(f"[{section}]")
        lines += [f"{k} = {v}" for k, v in keys.items()]
    return "\n".join(lines) + "\n"


class Report(dict):
    """The game's "key: value" lines; a key it did not report fails with what the game did print."""

    def __init__(self, proc):
        super().__init__()
        self.proc = proc

    def __missing__(self, key):
        raise KeyError(f"{key!r} not reported; exit code {self.proc.returncode}, "
                       f"output:\n{self.proc.stdout}\nerrors:\n{self.proc.stderr}")


class Run:
    def __init__(self, folder, proc, log_path):
        self.folder = folder
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.lines = [l.rstrip("\r") for l in proc.stdout.splitlines()]
        self.report = Report(proc)
        self.reports = []
        for line in self.lines:
            key, sep, value = line.partition(": ")
            if sep:
                self.report[key] = value
                self.reports.append((key, value))
        self.log_bytes = log_path.read_bytes() if log_path.exists() else b""
        self.log = self.log_bytes.decode("utf-8", "replace")

    def all(self, key):
        return [v for k, v in self.reports if k == key]

    def messages(self):
        """Log lines without the time stamp: '[info] text'."""
        out = []
        for line in self.log.split("\r\n"):
            if line.startswith("[") and "] [" in line:
                out.append(line.split("] ", 1)[1])
        return out

    def texts(self):
        """Log messages without time stamp and level."""
        return [m.split("] ", 1)[1] for m in self.messages()]


# Now and then, while other test programs run under the same Wine server, a `wine game.exe` ends at once
# with status 1 and prints nothing at all: in a run with the live mode on, not even the lines that its
# options print before the plugin is loaded. Such a game never ran, and the run says nothing of the
# plugin: it is run again. The plugin's own ends differ: its fatal error prints its message, and a crash
# ends with the exception's code.
NOT_STARTED_RETRIES = 2


def never_started(proc):
    return proc.returncode == 1 and not proc.stdout and not proc.stderr


def launcher_args(folder, timeout_ms):
    """The start of a command line that runs folder's game.exe through the stand-in game's launcher, which
    ends with the exit code Windows gives the game (see tests/game/launcher), or with 124 once it has ended
    a game still running after timeout_ms. The game's arguments follow."""
    shutil.copy(LAUNCHER_EXE, folder / "launcher.exe")
    return ["wine", str(folder / "launcher.exe"), str(timeout_ms), "game.exe"]  # game.exe in the run's cwd


def run_to_files(args, **kwargs):
    """subprocess.run with the output in files rather than pipes: a Wine service that the run happened to
    start inherits the game's standard streams and outlives it, and a pipe would then stay open until the
    timeout, although the game has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(args, stdout=out, stderr=err, **kwargs)
        out.seek(0)
        err.seek(0)
        # As text=True reads them: universal newlines.
        proc.stdout = out.read().decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
        proc.stderr = err.read().decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    return proc


class Game:
    """A game folder in a temporary directory holding game.exe and, unless told otherwise, the plugin."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(GAME_EXE, self.folder / "game.exe")

    def install(self, subdir="", ini=None, ini_in_game_dir=False, plugin=PLUGIN):
        target = self.folder / subdir
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy(plugin, target / "Tarvosa.asi")
        if ini is not None:
            where = self.folder if ini_in_game_dir else target
            data = ini if isinstance(ini, bytes) else (ini_text(ini) if isinstance(ini, dict) else ini)
            (where / "Tarvosa.ini").write_bytes(data if isinstance(data, bytes) else data.encode())
        return self

    def run(self, *commands, plugin="Tarvosa.asi", breaks=(), options=(), timeout=120, env_extra=None,
            launched=False):
        """options: further game options (e.g. ("--live", 4)), given before the plugin path. launched: the
        game is started as a game's launcher starts it, and the run's exit code is the one Windows gives the
        game (launcher_args); one that has not ended by the timeout is ended by the launcher."""
        args = ["wine", str(self.folder / "game.exe")]
        if launched:
            args = launcher_args(self.folder, timeout * 1000)
            timeout += 15  # the launcher's own end
        for b in breaks:
            args += ["--break", b]
        args += [str(o) for o in options]
        args.append(plugin)
        args += [str(c) for c in commands]
        env = dict(os.environ)
        env.update(env_extra or {})
        for _ in range(NOT_STARTED_RETRIES + 1):
            proc = run_to_files(args, cwd=self.folder, timeout=timeout, env=env)
            if not never_started(proc):
                break
        return Run(self.folder, proc, self.folder / "Tarvosa.log")


@pytest.fixture
def game(tmp_path):
    return Game(tmp_path / "game")


def settings_with(**overrides):
    """All defaults, with overrides given as Section__Key=value (blanks as _)."""
    s = {}
    for section, key, default in SETTINGS_KEYS:
        s.setdefault(section, {})[key] = default
    for name, value in overrides.items():
        section, key = name.split("__")
        s.setdefault(section.replace("_", " "), {})[key] = value
    return s


def fully_on(ini, width=2560, height=1080, multiplier="2", target_fps="0"):
    """The shipped settings text with every fix switched on, as a player who wants them all would."""
    out, section = [], ""
    for line in ini.splitlines():
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1]
        key = stripped.split("=", 1)[0].strip() if "=" in stripped and not stripped.startswith(";") else None
        value = {"Enabled": "true", "Width": str(width), "Height": str(height),
                 "Multiplier": multiplier, "TargetFPS": target_fps, "Frameskip": "false"}.get(key)
        if key == "Frameskip" and section != "Dynamic FPS":
            value = None
        out.append(f"{key} = {value}" if value is not None else line)
    return "\n".join(out) + "\n"
