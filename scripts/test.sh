#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit tests and end-to-end runs under Wine), with
# $TARVOSA_JOBS builds or tests at once (default: one per processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVOSA_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "${TARVOSA_JOBS:-$(nproc)}"
