#!/usr/bin/env bash
# Starts or stops the private Wine prefix and its persistent server for one test run.
set -eu
: "${WINEPREFIX:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$1" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
    fi
    wineserver -p
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
