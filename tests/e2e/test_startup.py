"""Start-up of the plugin in the stand-in game: worker thread, log header, log file handling, fatal path."""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios

import pytest

from conftest import SHIPPED_INI, Game, fully_on, settings_with

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(info|warning|error)\] (.*)$")


def wine_path(path):
    return "Z:" + str(path).replace("/", "\\")


def header(run):
    return run.texts()[:10]


def test_header_names_plugin_log_and_game(game):
    run = game.install(ini="").run("timestamp", "base")
    assert run.report["worker exit code"] == "1"
    lines = run.log.split("\r\n")
    assert lines[-1] == "", "every line ends with CR LF, the last one too"
    assert all(LINE.match(l) for l in lines[:-1]), lines[:12]
    log_path = wine_path(game.folder / "Tarvosa.log")
    assert header(run) == [
        "----------",
        "Tarvosa v0.0.3",
        "----------",
        f"Log File: {log_path}",
        "----------",
        "Module Name: game.exe",
        f"Module Path: {wine_path(game.folder)}\\",
        f"Module Address: {run.report['base']}",
        f"Module Timestamp: {run.report['timestamp']}",
        "----------",
    ]
    assert all(m.startswith("[info] ") for m in run.messages()[:10])


@pytest.mark.parametrize("ini, options", [
    (fully_on(SHIPPED_INI.read_text()), ()),                        # hooks: the kit's reader kept for them
    (fully_on(SHIPPED_INI.read_text()), ("--idle-threads", "40")),  # a freeze over many game threads
    (settings_with(Intro_Skip__Enabled="true"), ()),                # patches only, no hook
], ids=["hooks", "hooks-with-idle-threads", "patches-only"])
def test_no_thread_of_the_plugin_outlives_its_worker(game, ini, options):
    run = game.install(ini=ini).run(options=options)
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert int(run.report["plugin threads started"]) >= 2, "the worker and the scan's helpers at least"
    assert run.report["plugin threads alive"] == "0"


def test_every_code_page_ends_with_the_protection_it_had(game):
    game.install(ini=fully_on(SHIPPED_INI.read_text()))
    assert game.run("code-pages", options=("--no-plugin",)).report["changed code pages"] == "0"
    run = game.run("code-pages")
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert "Hook creation failed" not in run.log and "Pattern scan" not in run.log, "every fix wrote its code"
    assert run.report["changed code pages"] == "0"


def test_second_start_empties_the_log(game):
    game.install(ini="")
    first = game.run()
    second = game.run()
    assert second.log.count("Tarvosa v0.0.3") == 1
    assert len(second.log_bytes) == len(first.log_bytes)


def test_plugin_in_a_subfolder_logs_beside_the_game(game):
    game.install(subdir="scripts", ini="")
    run = game.run(plugin="scripts\\Tarvosa.asi")
    assert run.report["worker exit code"] == "1"
    assert not (game.folder / "scripts" / "Tarvosa.log").exists()
    assert header(run)[3] == f"Log File: {wine_path(game.folder / 'Tarvosa.log')}"


def test_folder_names_outside_the_ansi_code_page(tmp_path):
    game = Game(tmp_path / "ゲーム Ωλ 游戏")
    run = game.install(ini="").run()
    assert run.report["worker exit code"] == "1"
    assert header(run)[6] == f"Module Path: {wine_path(game.folder)}\\"
    assert "Config Parse: [Intro Skip]: Enabled = false" in run.texts()


def run_on_terminal(game, *commands, plugin="Tarvosa.asi", timeout=120):
    """Runs the game with a pseudo-terminal as its console and returns (console text, report lines)."""
    master, slave = pty.openpty()
    # A wide terminal, so that no line of the message is wrapped.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
    proc = subprocess.Popen(["wine", str(game.folder / "game.exe"), plugin, *commands],
                            cwd=game.folder, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            proc.kill()
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout=timeout)
    os.close(master)
    text = b"".join(chunks).decode("utf-8", "replace")
    # Wine draws the console with cursor movements: a move to the right stands for blanks.
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "", text)
    return re.sub(r"\s+", " ", text)


def test_unwritable_log_is_fatal_and_the_game_goes_on(game):
    game.install(ini="")
    (game.folder / "Tarvosa.log").mkdir()  # a folder where the log file should be
    console = run_on_terminal(game)
    assert "Fatal Error: Log initialisation failed: " in console
    assert "Tarvosa.log for writing" in console
    assert "plugin still loaded: no" in console
    assert "game: still running" in console
