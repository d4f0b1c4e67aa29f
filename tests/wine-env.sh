#!/usr/bin/env bash
# Starts or stops the private Wine prefix and its persistent server for one test run.
# Every process started here gets /dev/null as its standard streams: the server and Wine's own services
# (started by the first program of a session) outlive this script, and a test runner that waits for a
# test's output to end would otherwise wait for them.
set -eu
: "${WINEPREFIX:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1 || true # already running is fine
    # Creates the prefix on first use, and starts Wine's services now rather than inside the first test.
    wineboot </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
