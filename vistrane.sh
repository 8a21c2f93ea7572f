#!/usr/bin/env bash
# Vistrane quick start: installs what is missing, builds, and runs the demo show or the tests.
#
#   ./vistrane.sh demo [--sacn] [--once]   build, make the demo show, play it on the emulated board
#   ./vistrane.sh test                     build (release, ASan+UBSan, TSan) and run every test
#   ./vistrane.sh build                    install and build the release tree only
#   ./vistrane.sh deps                     install the Debian packages only
set -euo pipefail
cd "$(dirname "$0")"

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libturbojpeg0-dev libavcodec-dev libavformat-dev libavutil-dev
  libswscale-dev libpng-dev libpixman-1-dev libsdl2-dev libgtest-dev libgmock-dev libbenchmark-dev)
# Independent DMX senders and media checkers used by the tests.
TEST_PACKAGES=(ola qlcplus ffmpeg util-linux iproute2)

jobs() { local n; n=$(nproc 2>/dev/null || echo 2); echo "$n"; }

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(jobs)"
}

cmd=${1:-}
shift || true
case "$cmd" in
  deps)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    ;;
  build)
    install_packages "${BUILD_PACKAGES[@]}"
    build release
    ;;
  demo)
    install_packages "${BUILD_PACKAGES[@]}"
    build release
    exec scripts/demo.sh --build build/release "$@"
    ;;
  test)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    status=0
    for preset in release asan tsan; do
      echo "=== $preset: build"
      build "$preset"
      echo "=== $preset: test"
      ctest --preset "$preset" -j "$(jobs)" || status=1
    done
    exit $status
    ;;
  *)
    sed -n '2,8p' "$0"
    exit 2
    ;;
esac
