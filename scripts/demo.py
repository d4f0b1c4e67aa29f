"""A short scripted session of the stand-in game with every fix switched on."""
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import BUILD, SHIPPED_INI, Game  # noqa: E402


def main():
    folder = BUILD / "demo" / "game"
    shutil.rmtree(folder.parent, ignore_errors=True)
    game = Game(folder)
    ini = SHIPPED_INI.read_text()
    game.install(ini=ini)
    run = game.run()
    print("==== Tarvosa.log " + "=" * 60)
    print(run.log.replace("\r\n", "\n"), end="")
    print("==== What the game saw " + "=" * 54)
    for key, value in run.reports:
        print(f"{key:40} {value}")
    return 0 if run.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
