#!/usr/bin/env bash
# Prints a Debian Depends list for arm64 programs built against a sysroot of scripts/arm64-sysroot.sh:
# each library a program needs, named as the sysroot's release packages it (package name and, as
# the lower bound, that package's upstream version). The host's dpkg database knows no arm64
# libraries, so dpkg-shlibdeps cannot answer for a cross build.
#
#   scripts/sysroot-depends.sh SYSROOT PROGRAM...
set -euo pipefail
sysroot=${1:?usage: sysroot-depends.sh SYSROOT PROGRAM...}
shift
index=$sysroot/.apt/libs.idx
if [ ! -s "$index" ]; then
  for deb in "$sysroot"/.apt/cache/archives/*.deb; do
    read -r pkg ver <<< "$(dpkg-deb -W --showformat='${Package} ${Version}' "$deb")"
    dpkg-deb -c "$deb" | awk -v p="$pkg" -v v="$ver" '{ f = $6; sub(".*/", "", f) } f ~ /\.so\.[0-9]/ { print f, p, v }'
  done | sort -u > "$index.tmp"
  mv "$index.tmp" "$index"
fi
for prog in "$@"; do
  readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done | sort -u | while read -r soname; do
  line=$(awk -v s="$soname" '$1 == s { print $2, $3; exit }' "$index")
  [ -n "$line" ] || { echo "sysroot-depends: no package in $sysroot ships $soname" >&2; exit 1; }
  read -r pkg ver <<< "$line"
  echo "$pkg (>= ${ver%-*})"
done | sort -u | paste -sd, | sed 's/,/, /g'
