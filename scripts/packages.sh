#!/usr/bin/env bash
# Prints the Debian packages of the named sections of packaging/packages.txt, one per line.
#
#   scripts/packages.sh SECTION...     e.g. scripts/packages.sh build test
set -euo pipefail
list=$(dirname "$0")/../packaging/packages.txt
[ $# -gt 0 ] || { echo "usage: scripts/packages.sh SECTION..." >&2; exit 2; }
for s in "$@"; do
  grep -q "^\[$s\]\$" "$list" || { echo "packages.sh: no section [$s] in $list" >&2; exit 2; }
done
awk -v want=" $* " '
  /^\[.*\]$/ { sec = substr($0, 2, length($0) - 2); on = index(want, " " sec " ") > 0; next }
  { sub(/#.*/, "") }
  on { for (i = 1; i <= NF; i++) print $i }
' "$list"
