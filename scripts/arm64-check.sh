#!/usr/bin/env bash
# The arm64 stage of CI: an arm64 sysroot from Debian's arm64 packages, a cross build of the release
# tree with Debian's aarch64 compiler, the whole test suite under qemu-user (the player and tools the
# tests start run under the same emulator; nothing depends on binfmt), and the arm64 .deb.
# Where the stage cannot run here it says why in one line and exits 0.
#
#   scripts/arm64-check.sh [--sysroot DIR] [--build DIR] [--amd64-deb FILE] [--asan]
#
# --asan adds an AddressSanitizer tree under qemu (LeakSanitizer cannot run there). Not in CI: it
# costs about 15 CPU-minutes, and SDL's GL window dies inside Mesa under qemu with ASan, so the
# window test is left out of that run.
set -euo pipefail
cd "$(dirname "$0")/.."
sysroot=build/arm64-sysroot
build=build/arm64
amd64_deb=
asan=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sysroot) sysroot=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --amd64-deb) amd64_deb=$2; shift 2 ;;
    --asan) asan=1; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "arm64-check: unknown argument $1" >&2; exit 2 ;;
  esac
done
say() { echo "arm64-check: $*"; }
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  command -v "$tool" > /dev/null || { say "skipped: $tool is not installed"; exit 0; }
done

# Made once; a sysroot left by an earlier run is used again when it has the newest library the
# build needs (an older one is unpacked again over itself).
[ -f "$sysroot/usr/include/aarch64-linux-gnu/libavfilter/avfilter.h" ] && [ -e "$sysroot/usr/lib/aarch64-linux-gnu/liblapack.so.3" ] &&
  [ -e "$sysroot/usr/lib/aarch64-linux-gnu/libfontconfig.so" ] ||
  scripts/arm64-sysroot.sh "$sysroot" libola-dev libcpp-httplib-dev nlohmann-json3-dev > /dev/null
sysroot=$(cd "$sysroot" && pwd)
if ! qemu-aarch64 -L "$sysroot" "$sysroot/lib/ld-linux-aarch64.so.1" --version > /dev/null 2>&1; then
  say "skipped: qemu-aarch64 cannot run arm64 programs here"
  exit 0
fi

jobs=$(nproc 2> /dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DVT_SYSROOT="$sysroot" ${amd64_deb:+-DVT_DEB_DEPENDS="$(dpkg-deb -f "$amd64_deb" Depends)"} > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
say "built; testing under qemu-user"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900
if [ -n "$amd64_deb" ]; then
  (cd "$build" && rm -f vistrane_*.deb && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
  deb=$(ls "$build"/vistrane_*_arm64.deb)
  dpkg-deb --info "$deb" > /dev/null
  if command -v lintian > /dev/null; then lintian --tag-display-limit 0 --fail-on error "$deb" 2> /dev/null; fi
  say "package $deb"
fi
if [ "$asan" -eq 1 ]; then
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cmake -S . -B "$build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE=address \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVT_SYSROOT="$sysroot" > "$build-asan.configure.log" 2>&1 ||
    { cat "$build-asan.configure.log"; exit 1; }
  cmake --build "$build-asan" -j "$jobs"
  ctest --test-dir "$build-asan" -j "$jobs" --output-on-failure --timeout 900 -E 'WindowOutputAndItsQuitEvent'
  say "ASan tree passed under qemu-user"
fi
