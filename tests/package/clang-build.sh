#!/usr/bin/env bash
# Builds the plugin a second time with clang against the same mingw-w64 run-time, warnings as errors,
# and checks that the result, too, imports only system DLLs and exports nothing. $TARVOSA_JOBS compile jobs at
# once (default: one per processor).
set -euo pipefail
source_dir=$1
build_dir=$2
cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/clang-mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build_dir" --target Tarvosa -j "${TARVOSA_JOBS:-$(nproc)}"
"$source_dir/tests/package/check-imports.sh" "$build_dir/Tarvosa.asi"
