#!/usr/bin/env bash
# Configures and builds everything into build/ (or $TARVOSA_BUILD_DIR), with $TARVOSA_JOBS compile jobs at
# once (default: one per processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOSA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j "${TARVOSA_JOBS:-$(nproc)}"
