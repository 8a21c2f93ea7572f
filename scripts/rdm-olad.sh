#!/usr/bin/env bash
# olad as a desk on another host patches the player over RDM: two network namespaces joined by a
# veth pair (player 10.77.0.1, olad 10.77.0.2), olad's Art-Net plugin on that link only. Finds the
# player with ola_rdm_discover, reads and sets start address, label, personality and identify,
# restarts the player and reads them again. Needs root and Debian's ola package.
#
#   scripts/rdm-olad.sh [--build DIR]   (default: build/release)
#
# Prints the transcript; exits 0 when every step gave what it should, 1 otherwise, 77 when it
# cannot run here (no root, no olad).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=build/release
[ "${1:-}" = --build ] && build=$2
player_bin=$build/src/vistrane
mkshow=$build/tools/media/vistrane-mkshow
[ "$(id -u)" = 0 ] || { echo "rdm-olad: needs root (network namespaces)"; exit 77; }
command -v olad >/dev/null && getent passwd olad >/dev/null || { echo "rdm-olad: needs olad (Debian package ola)"; exit 77; }
[ -x "$player_bin" ] && [ -x "$mkshow" ] || { echo "rdm-olad: build $build first"; exit 77; }

tag=rdm$$
P=${tag}p D=${tag}d
tmp=$(mktemp -d)
chmod 755 "$tmp"
player_pid= olad_pid=
cleanup() {
  [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null && wait "$player_pid" 2>/dev/null
  [ -n "$olad_pid" ] && kill "$olad_pid" 2>/dev/null && wait "$olad_pid" 2>/dev/null
  ip netns del "$P" 2>/dev/null
  ip netns del "$D" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$P" && ip netns add "$D" || exit 1
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$P" && ip link set "${tag}b" netns "$D"
ip -n "$P" addr add 10.77.0.1/24 broadcast 10.77.0.255 dev "${tag}a"
ip -n "$D" addr add 10.77.0.2/24 broadcast 10.77.0.255 dev "${tag}b"
for ns in "$P" "$D"; do ip -n "$ns" link set lo up; done
ip -n "$P" link set "${tag}a" up && ip -n "$D" link set "${tag}b" up

"$mkshow" --small "$tmp/show" >/dev/null || exit 1
mkdir -p "$tmp/state" "$tmp/conf"

# olad: only the Art-Net plugin, on the veth; its first output port patched to universe 1.
for p in dummy e131 espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol osc pathport renard sandnet \
  shownet spi stageprofi uartdmx usbdmx usbserial; do
  echo "enabled = false" >"$tmp/conf/ola-$p.conf"
done
cat >"$tmp/conf/ola-artnet.conf" <<EOF
always_broadcast = false
enabled = true
ip = 10.77.0.2
long_name = OLA desk
net = 0
output_ports = 1
short_name = ola-desk
subnet = 0
use_limited_broadcast = false
use_loopback = false
EOF
echo "2-1-O-0 = 1" >"$tmp/conf/ola-port.conf"
chown -R olad: "$tmp/conf"
ip netns exec "$D" setpriv --reuid olad --regid "$(id -g olad)" --clear-groups \
  olad -c "$tmp/conf" --no-http --no-register-with-dns-sd -l 3 >"$tmp/olad.log" 2>&1 &
olad_pid=$!

start_player() {
  ip netns exec "$P" "$player_bin" --dmx artnet:1 --bind 10.77.0.1 --artnet-controller 10.77.0.2 \
    --root "$tmp/show/root" --usb "$tmp/show/usb" --display headless --http off --state "$tmp/state" \
    >"$tmp/player$1.log" 2>&1 &
  player_pid=$!
  for _ in $(seq 300); do
    grep -q "All dispmanx resources have been created" "$tmp/player$1.log" && return 0
    sleep 0.1
  done
  echo "player did not start:"; cat "$tmp/player$1.log"; return 1
}
stop_player() {
  kill "$player_pid"; wait "$player_pid" 2>/dev/null; player_pid=
}

fails=0
desk() { echo "desk\$ $*"; ip netns exec "$D" "$@" 2>&1; }
expect() {  # expect WHAT COMMAND...: the command's output must contain WHAT
  local want=$1; shift
  local out; out=$(desk "$@"); echo "$out"
  if ! grep -qF -- "$want" <<<"$out"; then echo "  !! expected: $want"; fails=$((fails + 1)); fi
}

start_player 1 || exit 1
uid=
for _ in $(seq 30); do
  out=$(desk ola_rdm_discover -u 1 --full)
  uid=$(grep -oE '^7ff[0-7]:[0-9a-f]{8}' <<<"$out" | head -1)
  [ -n "$uid" ] && break
  sleep 1
done
echo "desk\$ ola_rdm_discover -u 1 --full"; echo "$out"
[ -n "$uid" ] || { echo "  !! the player was not discovered"; cat "$tmp/olad.log"; cat "$tmp/player1.log"; exit 1; }
grep -q "RDM device $uid" "$tmp/player1.log" || { echo "  !! UID differs from the player's"; fails=$((fails + 1)); }

expect "Vistrane" ola_rdm_get -u 1 --uid "$uid" device_model_description
expect "DMX Footprint: 16" ola_rdm_get -u 1 --uid "$uid" device_info
expect "" ola_rdm_get -u 1 --uid "$uid" supported_parameters
expect "Master dimmer" ola_rdm_get -u 1 --uid "$uid" slot_description 0
expect "" ola_rdm_set -u 1 --uid "$uid" dmx_start_address 101
expect "DMX Address: 101" ola_rdm_get -u 1 --uid "$uid" dmx_start_address
expect "" ola_rdm_set -u 1 --uid "$uid" device_label "Stage left"
expect "Stage left" ola_rdm_get -u 1 --uid "$uid" device_label
expect "" ola_rdm_set -u 1 --uid "$uid" dmx_personality 4
expect "Current Personality: 4" ola_rdm_get -u 1 --uid "$uid" dmx_personality
expect "" ola_rdm_set -u 1 --uid "$uid" identify_device true
expect "Identify State: true" ola_rdm_get -u 1 --uid "$uid" identify_device
if grep -q "rdm: identify on" "$tmp/player1.log"; then echo "player: rdm: identify on"; else echo "  !! the player did not identify"; fails=$((fails + 1)); fi
expect "Data out of range" ola_rdm_set -u 1 --uid "$uid" dmx_start_address 498
expect "DMX Address: 101" ola_rdm_get -u 1 --uid "$uid" dmx_start_address

expect "Test picture (0 = off)" ola_rdm_get -u 1 --uid "$uid" parameter_description 0x8000
expect "status message 32771" ola_rdm_get -u 1 --uid "$uid" status_messages 2
expect "DMX data lost" ola_rdm_get -u 1 --uid "$uid" status_id_description 0x8003

# The player follows at once: the cue at the new address (slots 101-103) is taken.
mark=$(wc -l <"$tmp/player1.log")
zeros=$(printf '0,%.0s' $(seq 100))
found=
for _ in $(seq 20); do
  ip netns exec "$D" ola_set_dmx -u 1 -d "${zeros}255,0,2" >/dev/null 2>&1
  tail -n +"$mark" "$tmp/player1.log" | grep -q "The filename is: /image/002_internal.jpg" && { found=1; break; }
  sleep 0.5
done
echo "desk\$ ola_set_dmx -u 1 -d <100 zeros>,255,0,2"
if [ -n "$found" ]; then echo "player: The filename is: /image/002_internal.jpg"; else echo "  !! the cue at 101 was not taken"; fails=$((fails + 1)); fi
# A cue for a file the show lacks is a status message the desk can read (0x8002, folder 0, file 250).
mark=$(wc -l <"$tmp/player1.log")
for _ in $(seq 20); do
  ip netns exec "$D" ola_set_dmx -u 1 -d "${zeros}255,0,250" >/dev/null 2>&1
  tail -n +"$mark" "$tmp/player1.log" | grep -q "file_error.jpg" && break
  sleep 0.5
done
expect "status message 32770 with data value 1 0 and data value 2 250" ola_rdm_get -u 1 --uid "$uid" status_messages 2
stop_player
echo "--- settings file after the desk:"; cat "$tmp/state/settings"
start_player 2 || exit 1
echo "--- after a restart"
expect "DMX Address: 101" ola_rdm_get -u 1 --uid "$uid" dmx_start_address
expect "Stage left" ola_rdm_get -u 1 --uid "$uid" device_label
expect "Current Personality: 4" ola_rdm_get -u 1 --uid "$uid" dmx_personality
grep -h "artnet:\|settings:" "$tmp/player2.log"
echo "rdm-olad: $fails failed"
[ "$fails" = 0 ]
