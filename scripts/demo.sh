#!/usr/bin/env bash
# The main job: builds everything, loads the plugin into the stand-in game under Wine with the shipped
# settings file turned fully on, plays a short scripted session and prints the plugin's log followed by
# what the game saw before and after each fix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOSA_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$root/tests/wine-env.sh" start
trap '"$root/tests/wine-env.sh" stop' EXIT
TARVOSA_BUILD_DIR=$build TARVOSA_SOURCE_DIR=$root /usr/bin/python3 "$root/scripts/demo.py"
