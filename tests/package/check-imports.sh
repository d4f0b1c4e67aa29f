#!/usr/bin/env bash
# The plugin must run from a game folder that holds nothing else of ours: it may import only DLLs that
# every Windows has, and it exports nothing (loaders look at a plugin's exports, and some call names they
# know). Takes plugin files, or zips holding Tarvosa.asi; checks each one.
#   check-imports.sh <Tarvosa.asi | Tarvosa-<version>.zip>...
set -euo pipefail
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
allowed='^(kernel32|user32|msvcrt|ntdll|advapi32|shell32|ole32|api-ms-win-crt-[a-z0-9-]+|ucrtbase|vcruntime140)\.dll$'
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Here-strings, not pipes: under pipefail a `grep -q` that quits at its first match can kill the writer of
# the pipe (SIGPIPE) and turn a match into a failure.
check_one() { # file, name shown
  local headers status=0 name lower
  headers=$("$objdump" -p "$1")
  while read -r name; do
    [ -n "$name" ] || continue
    lower=$(tr 'A-Z' 'a-z' <<<"$name")
    if [[ ! $lower =~ $allowed ]]; then
      echo "$2: imports a non-system DLL: $name"; status=1
    else
      echo "$2: imports $name"
    fi
  done <<<"$(sed -n 's/^\s*DLL Name: //p' <<<"$headers")"
  if grep -q "^The Export Tables" <<<"$headers"; then
    echo "$2: has an export table:"; sed -n '/^The Export Tables/,/^$/p' <<<"$headers"; status=1
  fi
  return $status
}

status=0
for file in "$@"; do
  if [[ $file == *.zip ]]; then
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract("Tarvosa.asi", sys.argv[2])' \
      "$file" "$scratch/zip" || { echo "$file: no Tarvosa.asi in it"; status=1; continue; }
    check_one "$scratch/zip/Tarvosa.asi" "$file:Tarvosa.asi" || status=1
    rm -rf "$scratch/zip"
  else
    check_one "$file" "$file" || status=1
  fi
done
exit $status
