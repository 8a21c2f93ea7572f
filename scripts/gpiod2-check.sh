#!/usr/bin/env bash
# Builds the board layer against libgpiod 2.x (Debian 13's libgpiod-dev and libgpiod3, unpacked
# with apt state of its own, so the host's libgpiod 1.6 stays as it is) and runs the board tests
# there: the character-device code must build and pass on both major versions.
#
#   scripts/gpiod2-check.sh [BUILD_DIR]      (default build/gpiod2)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build/gpiod2}
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix=$out/prefix
state=$out/.apt

if [ ! -f "$prefix/usr/include/gpiod.h" ]; then
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d"
  : > "$state/status"
  cat > "$state/sources.list.d/trixie.sources" <<SOURCES
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  opts=(-o APT::Architecture=amd64 -o "APT::Architectures::=amd64" -o "Dir::State=$state"
    -o "Dir::State::status=$state/status" -o "Dir::Cache=$state/cache" -o Dir::Etc::SourceList=/dev/null
    -o "Dir::Etc::SourceParts=$state/sources.list.d" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" -qq update
  # Only the two packages: libgpiod3 needs nothing newer than the host's libc.
  (cd "$state/cache/archives" && apt-get "${opts[@]}" -qq download libgpiod-dev libgpiod3)
  for deb in "$state"/cache/archives/*.deb; do dpkg-deb -x "$deb" "$prefix"; done
  # The .pc file and the .so link name the packages' own prefix; point them here.
  sed -i "s|^prefix=.*|prefix=$prefix/usr|" "$prefix"/usr/lib/x86_64-linux-gnu/pkgconfig/libgpiod.pc
  find "$prefix" -type l -lname '/*' | while read -r link; do ln -sfn "$prefix$(readlink "$link")" "$link"; done
fi

version=$(PKG_CONFIG_PATH=$prefix/usr/lib/x86_64-linux-gnu/pkgconfig pkg-config --modversion libgpiod)
case $version in 2.*) ;; *) echo "gpiod2-check: expected libgpiod 2.x, found $version" >&2; exit 1 ;; esac
tree=$out/tree
PKG_CONFIG_PATH=$prefix/usr/lib/x86_64-linux-gnu/pkgconfig cmake -S "$src" -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix/usr" \
  -DCMAKE_BUILD_RPATH="$prefix/usr/lib/x86_64-linux-gnu" > "$tree.configure.log"
grep -q "libgpiod $version" "$tree.configure.log" || { echo "gpiod2-check: the tree did not pick libgpiod $version" >&2; exit 1; }
cmake --build "$tree" -j"${JOBS:-4}" --target io_board_test io_board_map_test io_board_real_test
# The board tests open sockets (the raw frame source): in a network namespace of their own.
tests=(ctest --test-dir "$tree" -j"${JOBS:-4}" --output-on-failure -R "^(Board|Layouts/BoardMap|BoardCharDev|RealBoard|Stick|Gpiod)\.")
unshare --net bash -c 'ip link set lo up && "$@"' ctest "${tests[@]}"
echo "gpiod2-check: libgpiod $version: board tests passed"
