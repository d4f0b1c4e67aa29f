"""The player's package holds what a player installs, and its plugin runs in the game as shipped."""
import zipfile

from conftest import BUILD, SHIPPED_INI


def package_path():
    found = sorted(BUILD.glob("Tarvosa-*.zip"))
    assert len(found) == 1, found
    return found[0]


def test_package_holds_plugin_settings_and_player_text():
    with zipfile.ZipFile(package_path()) as z:
        assert sorted(z.namelist()) == ["README.txt", "Tarvosa.asi", "Tarvosa.ini"]
        assert z.read("Tarvosa.ini") == SHIPPED_INI.read_bytes()
        text = z.read("README.txt").decode()
        assert "Pattern scan failed." in text and "Tarvosa.log" in text


def test_packaged_plugin_loads_in_the_game(game, tmp_path):
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(package_path()) as z:
        z.extractall(unpacked)
    game.install(plugin=unpacked / "Tarvosa.asi", ini=(unpacked / "Tarvosa.ini").read_bytes())
    run = game.run()
    assert run.report["worker exit code"] == "1"
    assert "Tarvosa v0.0.3" in run.texts()
    assert "Config Parse: [Dynamic FPS]: Frameskip = true" in run.texts()
