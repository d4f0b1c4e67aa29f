#!/usr/bin/env bash
# Scanner benchmark: builds scan_bench, collects real x86-64 machine code (the .text sections of the
# Windows DLLs that Wine installs) into a corpus file in the build folder and runs the benchmark on it
# under Wine. The corpus is made anew on every run and is never committed.
#   bench/run_scan_bench.sh [image MiB, default 256]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOSA_BUILD_DIR:-$root/build}
dlls=${TARVOSA_WINE_DLLS:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target scan_bench >/dev/null 2>&1 || cmake --build "$build" --target scan_bench

work=$(mktemp -d "$build/bench/corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
for dll in "$dlls"/*.dll; do
  x86_64-w64-mingw32-objcopy -O binary --only-section=.text "$dll" "$work/text.bin" 2>/dev/null || continue
  cat "$work/text.bin" >>"$work/corpus.bin"
done
[ -s "$work/corpus.bin" ] || { echo "no x86-64 code found in $dlls" >&2; exit 1; }
echo "corpus: $(stat -c %s "$work/corpus.bin") bytes of .text from $(ls "$dlls"/*.dll | wc -l) DLLs in $dlls"
wine "$build/bench/scan_bench.exe" "Z:$work/corpus.bin" "${1:-256}"
