#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run again: it only installs what
# is missing. Needs root (or sudo) on a Debian 12 machine.
set -euo pipefail

packages=(
  cmake ninja-build python3 python3-pytest
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  clang lld
  wine wine64
  libspdlog-dev libfmt-dev googletest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
