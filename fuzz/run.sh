#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time, starting from its seed corpus, and fails when one
# finds a crash, a leak, a time-out or an out-of-memory input. Findings are kept, with the log,
# under BUILD/fuzz/findings/TARGET/; add each as a row of the table test of the code it hit.
#
#   fuzz/run.sh [--build DIR] [--seconds N] [TARGET...]   (default: build/fuzz, 60 s, all targets)
#
# Build first: cmake --preset fuzz && cmake --build --preset fuzz
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz
seconds=60
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz/run.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(artnet sacn rdm png jpeg h264 http probe)

# Largest input per target: a datagram for the packet parsers, a small file for the media.
max_len() {
  case "$1" in
    artnet|sacn|rdm) echo 1500 ;;
    http) echo 4096 ;;
    *) echo 65536 ;;
  esac
}

status=0
for t in "${targets[@]}"; do
  exe=$build/fuzz/vistrane-fuzz-$t
  seeds=$build/fuzz/seeds/$t
  if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
    echo "fuzz/run.sh: $exe or $seeds is missing; build with: cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 2
  fi
  work=$build/fuzz/corpus/$t
  findings=$build/fuzz/findings/$t
  mkdir -p "$work" "$findings"
  echo "=== fuzz $t: ${seconds}s"
  # Stdout and stderr of the code under test are closed (it prints a line per bad file); the
  # fuzzer's own report still reaches the log.
  if ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$exe" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20 -rss_limit_mb=2560 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$findings/log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$findings/log" | tail -1
  else
    echo "fuzz/run.sh: $t found something; inputs and log in $findings" >&2
    grep -E "ERROR|SUMMARY|runtime error|Test unit written" "$findings/log" | head -5 >&2
    status=1
  fi
done
exit $status
