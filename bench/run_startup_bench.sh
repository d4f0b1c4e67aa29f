#!/usr/bin/env bash
# Start-up benchmark and soak, run by hand (not by ctest):
#  1. the time from loading the plugin to the end of its worker thread, all fixes on, in a stand-in game
#     whose image holds 256 MiB of real machine code (the .text sections of the Windows DLLs that Wine
#     installs) with the game code near its end, against 24 plain byte-by-byte scans in the same process;
#  2. a soak of the live mode: game threads run through every hook point while the plugin starts and for
#     a minute after, while the output resolution keeps changing.
#   bench/run_startup_bench.sh [soak seconds, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOSA_BUILD_DIR:-$root/build}
dlls=${TARVOSA_WINE_DLLS:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
"$root/scripts/build.sh" >/dev/null
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$root/tests/wine-env.sh" start
work=$(mktemp -d "$build/startup-bench.XXXXXX")
trap 'cd /; rm -rf "$work"; "$root/tests/wine-env.sh" stop' EXIT

for dll in "$dlls"/*.dll; do
  x86_64-w64-mingw32-objcopy -O binary --only-section=.text "$dll" "$work/text.bin" 2>/dev/null || continue
  cat "$work/text.bin" >>"$work/corpus.bin"
done
cp "$build/tests/game/game_big.exe" "$build/tests/game/game.exe" "$build/Tarvosa.asi" "$work/"
/usr/bin/python3 - "$root" "$work" <<'PY'
import pathlib, sys
sys.path.insert(0, sys.argv[1] + "/tests/e2e")
from conftest import fully_on
ini = (pathlib.Path(sys.argv[1]) / "dist" / "Tarvosa.ini").read_text()
(pathlib.Path(sys.argv[2]) / "Tarvosa.ini").write_text(fully_on(ini))
PY
cd "$work"
echo "== start-up in a 256 MiB game image, all fixes on"
out=$(wine game_big.exe --big-image "Z:$work/corpus.bin" --plain-scans --plugin-scans Tarvosa.asi | tr -d "\r")
echo "$out" | grep -E "big image|unintended matches|worker exit|start-up ms|plain scans|plugin scans"
echo "$out" | awk -F': ' '/^start-up ms/{s=$2} /^plain scans ms/{p=$2} END{printf "plain scans / start-up: %.1fx\n", p/s}'
grep -c "Address is" Tarvosa.log | sed 's/^/address lines in the log: /'
grep -E "\[error\]" Tarvosa.log || echo "no error lines in the log"

echo "== soak: 6 game threads through every hook point for ${1:-60} s while the resolution changes"
wine game.exe --live 6 Tarvosa.asi live-run "$(( ${1:-60} * 1000 ))" | tr -d '\r' | grep -E "live|worker exit"
