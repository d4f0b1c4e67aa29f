#!/usr/bin/env bash
# Start-up benchmark and soak, run by hand (not by ctest):
#  1. the time from loading the plugin to the end of its worker thread, all fixes on, in a stand-in game
#     whose image holds 256 MiB of real machine code (the .text sections of the Windows DLLs that Wine
#     installs) with the game code near its end, as a multiple of one plain SSE2 read of that image timed
#     in the same process, split into the stages the plugin's worker notes (load, log and settings, scan,
#     fixes, hook writes, thread end), with 0, 100 and 200 idle game threads (median of 3 runs), against
#     24 plain byte-by-byte scans; the plugin loaded is the player's, stripped, built once more with its
#     stage times exported (stages/Tarvosa.asi);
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
cp "$build/tests/game/game_big.exe" "$build/tests/game/game.exe" "$build/stages/Tarvosa.asi" "$work/"
/usr/bin/python3 - "$root" "$work" <<'PY'
import pathlib, sys
sys.path.insert(0, sys.argv[1] + "/tests/e2e")
from conftest import fully_on
ini = (pathlib.Path(sys.argv[1]) / "dist" / "Tarvosa.ini").read_text()
(pathlib.Path(sys.argv[2]) / "Tarvosa.ini").write_text(fully_on(ini))
PY
cd "$work"
# Each run: one plain SSE2 read of the image and the plugin's one pass over it, timed in the game's process
# before the plugin loads, then the plugin's start-up; with 0, 100 and 200 idle game threads, 3 runs each.
threads_of_pass=${TARVOSA_PASS_THREADS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))} # as many as the plugin takes
run_once() { # idle threads, extra options
  wine game_big.exe --big-image "Z:$work/corpus.bin" --idle-threads "$1" --one-read --one-pass "$threads_of_pass" \
    ${2:-} Tarvosa.asi | tr -d "\r"
}
echo "== start-up in a 256 MiB game image, all fixes on"
out=$(run_once 0 --plain-scans)
echo "$out" | grep -E "big image|unintended matches|worker exit|one pass found|plain scans"
plain=$(echo "$out" | awk -F': ' '/^plain scans ms/{print $2}')
grep -c "Address is" Tarvosa.log | sed 's/^/address lines in the log: /'
grep -E "\[error\]" Tarvosa.log || echo "no error lines in the log"
echo "| idle game threads | one read ms | one pass ms | start-up ms | start-up in reads | load | log and settings | scan | fixes | hook writes | thread end | plain scans / start-up |"
echo "|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
for idle in 0 100 200; do
  : >"$work/runs"
  for run in 1 2 3; do
    run_once "$idle" | awk -F': ' '/^one read ms/{r=$2} /^one pass ms/{p=$2} /^start-up ms/{s=$2}
      /^start-up stages ms/{gsub(/[a-z ]+ /, "", $2); gsub(/,/, " ", $2); st=$2} END{print s, r, p, st}' >>"$work/runs"
  done
  # The run with the median start-up, whole: its stages add up to its start-up.
  sort -n "$work/runs" | sed -n 2p | awk -v i="$idle" -v q="$plain" \
    '{printf "| %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.0fx |\n",
      i, $2, $3, $1, $1/$2, $4, $5, $6, $7, $8, $9, q/$1}'
done

echo "== soak: 6 game threads through every hook point for ${1:-60} s while the resolution changes"
wine game.exe --live 6 Tarvosa.asi live-run "$(( ${1:-60} * 1000 ))" | tr -d '\r' | grep -E "live|worker exit"
