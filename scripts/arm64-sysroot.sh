#!/usr/bin/env bash
# Unpacks an arm64 sysroot for cross builds from Debian's arm64 packages into DIR, with apt state of
# its own: the host's dpkg database and libraries are never touched (installing arm64 -dev packages
# beside the amd64 ones through multiarch would upgrade the host's libc).
#
#   scripts/arm64-sysroot.sh [--release 12|13] DIR [EXTRA_PACKAGE ...]
#
# --release picks the Debian release (default 12, bookworm; 13 is trixie) from the host's Debian
# mirror; the packages are packaging/packages.txt's [sysroot] and [sysroot-RELEASE] sections.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
release=12
if [ "${1:-}" = --release ]; then release=${2:?}; shift 2; fi
case "$release" in
  12) suite=bookworm ;;
  13) suite=trixie ;;
  *) echo "arm64-sysroot: --release is 12 or 13, not $release" >&2; exit 2 ;;
esac
dir=${1:?usage: arm64-sysroot.sh [--release 12|13] DIR [EXTRA_PACKAGE ...]}
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mapfile -t packages < <("$scripts/packages.sh" sysroot "sysroot-$release")
packages+=("$@")

state=$dir/.apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d"
: > "$state/status"
# The host's Debian sources, for arm64 and the release asked for (suite names swapped).
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
rm -f "$state"/sources.list.d/*
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
  [ -f "$f" ] || continue
  grep -q 'debian' "$f" || continue
  sed "s/\b$host_suite\b/$suite/g" "$f" > "$state/sources.list.d/$(basename "$f" .list).${f##*.}"
done
opts=(-o APT::Architecture=arm64 -o "APT::Architectures::=arm64" -o "Dir::State=$state"
  -o "Dir::State::status=$state/status" -o "Dir::Cache=$state/cache" -o Dir::Etc::SourceList=/dev/null
  -o "Dir::Etc::SourceParts=$state/sources.list.d" -o Debug::NoLocking=1 -o APT::Install-Recommends=0
  -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update
apt-get "${opts[@]}" -qq -y install --download-only "${packages[@]}" > "$state/download.log"
for deb in "$state"/cache/archives/*.deb; do dpkg-deb -x "$deb" "$dir"; done
# Debian 13's packages ship merged /usr only (base-files makes /lib and /bin point into /usr):
# the program interpreter /lib/ld-linux-aarch64.so.1 needs those links.
for d in bin sbin lib; do
  [ -e "$dir/$d" ] || [ ! -d "$dir/usr/$d" ] || ln -s "usr/$d" "$dir/$d"
done
# The release's libstdc++ for the link (its -dev package sits in the release compiler's folder);
# the cross compiler's own is older than what the release's C++ libraries need.
libdir=$dir/usr/lib/aarch64-linux-gnu
[ -e "$libdir/libstdc++.so" ] || ln -s libstdc++.so.6 "$libdir/libstdc++.so"
# Absolute symlinks point into the host; make them point into the sysroot.
find "$dir" -xdev -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$dir$target" "$link"
done
# What Debian links through alternatives (BLAS and LAPACK, which libavfilter's speech filter pulls
# in) gets the link in the library folder that the maintainer scripts would have made.
for lib in "$dir"/usr/lib/aarch64-linux-gnu/{blas,lapack}/lib*.so.3; do
  [ -e "$lib" ] || continue
  link=$dir/usr/lib/aarch64-linux-gnu/$(basename "$lib")
  ln -sfn "$(basename "$(dirname "$lib")")/$(basename "$lib")" "$link"  # relative: the loop above leaves it
done
echo "arm64 Debian $release sysroot in $dir: $(ls "$state"/cache/archives/*.deb | wc -l) packages"
