#!/usr/bin/env bash
# Runs the plugin's lifetime cases (start-up, exit during start-up, unload while the game runs, the
# neighbour unload orders, two copies) in the stand-in game many times, several at once, each with a
# timeout, and reports per case how many runs hung, crashed or failed otherwise (scripts/stress.py; -h
# for its options, --short for the form CI runs). Needs an already built build/ (or $TARVOSA_BUILD_DIR).
# It runs under a Wine prefix and server of its own in the build folder, so that it neither waits for nor
# disturbs other tests under the build's shared prefix, and ends that server, and with it any game still
# hanging, when it is done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${TARVOSA_BUILD_DIR:-$root/build}" && pwd)
if [[ ! -f $build/tests/game/game.exe || ! -f $build/Tarvosa.asi ]]; then
  echo "stress.sh: no built game.exe and Tarvosa.asi in $build (scripts/build.sh builds them)" >&2
  exit 2
fi
# One run at a time per build folder: two would share the games' folders and the server, and each would
# take the other's games away (a CTest run's short form beside a long one by hand, say). A second waits.
exec 9>"$build/stress.lock"
flock 9
export WINEPREFIX=$build/stress-wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TARVOSA_BUILD_DIR=$build TARVOSA_SOURCE_DIR=$root
"$root/tests/wine-env.sh" start
trap '"$root/tests/wine-env.sh" stop' EXIT
/usr/bin/python3 "$root/scripts/stress.py" "$@"
