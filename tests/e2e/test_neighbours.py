"""Beside other plugins: the plugin installed twice in one game (tests/game: --also-load)."""
import re

import pytest

from conftest import SHIPPED_INI, fully_on

LANES = ("0.5", "2", "3", "4")
WIDE = ("resolution", "2560", "1080")


@pytest.mark.parametrize("second", ["scripts\\Tarvosa.asi", "Tarvosa2.asi"], ids=["in-scripts", "renamed"])
def test_a_second_copy_does_nothing_and_says_so_beside_the_first_ones_log(game, second):
    ini = fully_on(SHIPPED_INI.read_text())
    game.install(ini=ini)
    if second.startswith("scripts"):
        game.install(subdir="scripts", ini=ini)
    else:
        (game.folder / second).write_bytes((game.folder / "Tarvosa.asi").read_bytes())
    alone = game.run(*WIDE, "fov", *LANES)
    run = game.run(*WIDE, "fov", *LANES, options=("--also-load", second))
    assert run.report["further plugin loaded"] == "yes"
    assert run.report["worker exit code"] == "1", run.stdout + run.stderr
    assert run.report["plugin threads alive"] == "0"
    # The first copy's log, whole: one header, every address line, no failure.
    assert run.log.count("Tarvosa v0.0.3") == 1
    assert sorted(t for t in run.texts() if "Address is" in t) == sorted(
        t for t in alone.texts() if "Address is" in t)
    assert not [t for t in run.texts() if "failed" in t]
    # Each hook once: the second copy hooked nothing over the first one's hooks.
    assert run.report["fov 1"] == alone.report["fov 1"] == "1 2 3 4"
    note = (game.folder / "Tarvosa.second-copy.log").read_bytes().decode("utf-8")
    said = re.fullmatch(
        r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[warning\] Tarvosa v0\.0\.3: (.+) did nothing: another copy, "
        r"(.+), is already running in this game\. Keep one copy only\.\r\n", note)
    assert said, note
    assert said.group(1).endswith("\\game\\" + second) and said.group(2).endswith("\\game\\Tarvosa.asi"), note
