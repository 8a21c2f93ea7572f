#!/usr/bin/env bash
# Vistrane quick start: installs what is missing, builds, and runs the demo show or the tests.
#
#   ./vistrane.sh demo [--sacn] [--once]   build, make the demo show, play it on the emulated board
#   ./vistrane.sh test                     build (release, ASan+UBSan, TSan) and run the tests, offline
#   ./vistrane.sh fuzz [SECONDS]           build the libFuzzer targets (clang) and run each a while
#   ./vistrane.sh build                    install and build the release tree only
#   ./vistrane.sh deps                     install the Debian packages only
set -euo pipefail
cd "$(dirname "$0")"

# The package lists: packaging/packages.txt.
mapfile -t BUILD_PACKAGES < <(scripts/packages.sh build)
mapfile -t TEST_PACKAGES < <(scripts/packages.sh test)
mapfile -t FUZZ_PACKAGES < <(scripts/packages.sh fuzz)

usage() {
  cat <<'EOT'
usage: ./vistrane.sh COMMAND
  demo [--sacn] [--once]   build the player and its two show tools, make the demo show, play it
                           on the emulated board (more options: scripts/demo.sh --help)
  test                     build (release, ASan+UBSan, TSan) and run the tests inside a private
                           network namespace: every test on release and ASan, the tests labelled
                           concurrency on TSan
  fuzz [SECONDS]           build the libFuzzer targets with clang and run each for SECONDS
                           (default 20); fails on a finding (details: fuzz/run.sh --help)
  build                    install what is missing and build the release tree
  deps                     install the Debian packages only
  --help                   this text
EOT
}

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

# VT_WERROR=ON (CI) makes every warning an error.
build() {
  local preset=$1
  cmake --preset "$preset" -DVT_WERROR="${VT_WERROR:-OFF}" >/dev/null
  cmake --build --preset "$preset" -j "$(jobs)"
}

# Tests and fuzzers run with no network but loopback.
offline() { scripts/offline.sh "$@"; }

cmd=${1:-}
shift || true
case "$cmd" in
  deps)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    ;;
  fuzz)
    install_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    echo "=== fuzz: build"
    build fuzz
    offline fuzz/run.sh --build build/fuzz --seconds "${1:-20}"
    ;;
  build)
    install_packages "${BUILD_PACKAGES[@]}"
    build release
    ;;
  demo)
    install_packages "${BUILD_PACKAGES[@]}"
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(jobs)" --target vistrane vistrane-mkshow vistrane-console
    exec scripts/demo.sh --build build/release "$@"
    ;;
  test)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    failed=()
    for preset in release asan tsan; do
      echo "=== $preset: build"
      build "$preset"
      echo "=== $preset: test"
      # Twice the cores: most tests wait on the player's real-time output, not on a core.
      offline ctest --preset "$preset" -j "$(($(jobs) * 2))" --output-on-failure || failed+=("$preset")
    done
    # The failures again at the end, where a log's tail shows them.
    for preset in "${failed[@]}"; do
      echo "=== $preset: FAILED:"
      sed 's/^/  /' "build/$preset/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
    done
    [ ${#failed[@]} -eq 0 ]
    ;;
  -h|--help|help)
    usage
    ;;
  "")
    usage >&2
    exit 2
    ;;
  *)
    echo "vistrane.sh: unknown command '$cmd'" >&2
    usage >&2
    exit 2
    ;;
esac
