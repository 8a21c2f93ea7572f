#!/usr/bin/env bash
# Vistrane demo: makes the demo show (once), starts the player on it as a network DMX node and
# plays the demo cue list through vistrane-console. A real console can take over at any time.
#
#   scripts/demo.sh [--build DIR] [--show DIR] [--sacn] [--universe N] [--display auto|window|fullscreen|headless]
#                   [--bind ADDR] [--cues FILE] [--small] [--once]
#
#   --build DIR   build tree with src/vistrane, tools/media/vistrane-mkshow, tools/console/vistrane-console
#                 (default: $VISTRANE_BUILD or build/release)
#   --show DIR    show folder (default ./show; made with vistrane-mkshow when missing)
#   --sacn        sACN (E1.31) instead of Art-Net
#   --universe N  Art-Net Port-Address (default 0) or sACN universe (default 1)
#   --display M   passed to the player (default auto: a window when a display is available)
#   --bind ADDR   the player listens on this address only, and the cues go there (default: the
#                 player listens on all addresses, cues go to 127.0.0.1)
#   --cues FILE   cue list (default scripts/demo-cues.txt)
#   --small       a small show (quick to make; for tests)
#   --once        stop the player after the cue list (smoke tests); otherwise it keeps running
#
# VISTRANE_EMULATOR (e.g. "qemu-aarch64 -L SYSROOT") runs the build's programs of a cross build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${VISTRANE_BUILD:-build/release}
show=show
protocol=artnet
universe=
display=auto
cues=$here/demo-cues.txt
small=
once=0
bind=

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --show) show=$2; shift 2 ;;
    --sacn) protocol=sacn; shift ;;
    --artnet) protocol=artnet; shift ;;
    --universe) universe=$2; shift 2 ;;
    --display) display=$2; shift 2 ;;
    --cues) cues=$2; shift 2 ;;
    --small) small=--small; shift ;;
    --once) once=1; shift ;;
    --bind) bind=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

player=$build/src/vistrane
run=${VISTRANE_EMULATOR:-}
mkshow=$build/tools/media/vistrane-mkshow
console=$build/tools/console/vistrane-console
for b in "$player" "$mkshow" "$console"; do
  if [ ! -x "$b" ]; then
    echo "demo.sh: $b is missing; build first (cmake --build $build) or pass --build DIR" >&2
    exit 1
  fi
done

if [ ! -d "$show/root/image" ] || [ ! -d "$show/usb" ]; then
  echo "demo.sh: making the demo show in $show"
  $run "$mkshow" $small "$show"
fi

log=$show/player.log
dmx=$protocol${universe:+:$universe}
# Loopback: the console sends by unicast to 127.0.0.1; Art-Net announcements go there too, so a
# controller on this host (olad, QLC+) finds the node.
args=(--dmx "$dmx" --root "$show/root" --usb "$show/usb" --display "$display" --snapshot "$show/screen.png")
[ "$protocol" = artnet ] && args+=(--artnet-controller 127.0.0.1)
[ -n "$bind" ] && args+=(--bind "$bind")
echo "demo.sh: starting $player ${args[*]} (output in $log)"
$run "$player" "${args[@]}" >"$log" 2>&1 &
pid=$!
stop_player() {
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
trap 'stop_player; exit 130' INT TERM

# The player is ready for cues once its layers exist.
for _ in $(seq 300); do
  grep -q "All dispmanx resources have been created" "$log" 2>/dev/null && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "demo.sh: the player ended during start-up:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done

to=$protocol:${bind:-127.0.0.1}
echo "demo.sh: playing $cues"
hold=()
[ "$once" = 1 ] && hold=(--hold 1)
$run "$console" --to "$to" ${universe:+--universe "$universe"} --cues "$cues" "${hold[@]}"

if ! kill -0 "$pid" 2>/dev/null; then
  echo "demo.sh: the player ended during the demo:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
if [ "$once" = 1 ]; then
  stop_player
  echo "demo.sh: demo done"
  exit 0
fi
if [ "$protocol" = artnet ]; then
  echo "demo.sh: the player (pid $pid) stays up as Art-Net node \"Vistrane\", Port-Address ${universe:-0}, channels 1-16."
else
  echo "demo.sh: the player (pid $pid) stays up as sACN receiver, universe ${universe:-1}, channels 1-16."
fi
echo "demo.sh: drive it from a console or with $console; Ctrl-C stops it."
wait "$pid"
