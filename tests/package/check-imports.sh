#!/usr/bin/env bash
# The plugin must run from a game folder that holds nothing else of ours: it may import only DLLs that
# every Windows has, and it exports nothing.
set -euo pipefail
dll=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
headers=$("$objdump" -p "$dll")
allowed='^(kernel32|user32|msvcrt|ntdll|advapi32|shell32|ole32|api-ms-win-crt-[a-z0-9-]+|ucrtbase|vcruntime140)\.dll$'
status=0
while read -r name; do
  lower=$(echo "$name" | tr 'A-Z' 'a-z')
  if [[ ! $lower =~ $allowed ]]; then
    echo "imports a non-system DLL: $name"; status=1
  else
    echo "imports $name"
  fi
done < <(echo "$headers" | sed -n 's/^\s*DLL Name: //p')
if echo "$headers" | grep -q "^The Export Tables"; then
  echo "has an export table:"; echo "$headers" | sed -n '/^The Export Tables/,/^$/p'; status=1
fi
exit $status
