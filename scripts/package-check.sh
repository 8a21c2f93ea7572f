#!/usr/bin/env bash
# Builds the .deb from a release tree, checks it (dpkg-deb, lintian, the service unit) and, with
# --install (CI; it changes the system), installs it and has the installed player answer a cue on
# the installed demo show, headless.
#
#   scripts/package-check.sh [--build DIR] [--install]
set -euo pipefail
build=build/release
install=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --install) install=1; shift ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "package-check: unknown argument $1" >&2; exit 2 ;;
  esac
done

say() { echo "package-check: $*"; }
(cd "$build" && rm -f vistrane_*.deb && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/vistrane_*.deb)
say "built $deb"
dpkg-deb --info "$deb" > /dev/null
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./||')
for f in usr/bin/vistrane usr/bin/vistrane-mkshow usr/bin/vistrane-console lib/systemd/system/vistrane.service \
         etc/default/vistrane usr/share/vistrane/show/root/image/file_error.jpg \
         usr/share/vistrane/show/root/image/png/000_blank.png usr/share/vistrane/qlcplus/Vistrane-Player.qxf; do
  # With merged /usr the unit may sit under usr/lib.
  grep -qxF "$f" <<< "$contents" || grep -qxF "usr/$f" <<< "$contents" || { say "missing in package: $f"; exit 1; }
done
say "contents complete"
if command -v lintian > /dev/null; then
  lintian --tag-display-limit 0 --fail-on error "$deb" 2>/dev/null
  say "lintian: no errors"
else
  say "lintian not installed; skipped"
fi
[ "$install" -eq 1 ] || exit 0

# The maintainer scripts act on systemd only where it runs (/run/systemd/system). Each dpkg run here
# gets one of its own in a private mount namespace, with a systemctl (bound over the real one, as
# dpkg runs the scripts with a PATH of its own) that records what it is asked.
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\necho "$*" >> "%s/calls"\n' "$fake" > "$fake/systemctl"
chmod +x "$fake/systemctl"
with_systemd() {
  : > "$fake/calls"
  # A container without systemd may lack the mount point itself.
  mkdir -p /run/systemd
  unshare --mount bash -c 'mount -t tmpfs vt-systemd /run/systemd && mkdir /run/systemd/system &&
    mount --bind "$0/systemctl" "$(command -v systemctl)" && exec "$@"' "$fake" "$@"
}
apt_quiet() { DEBIAN_FRONTEND=noninteractive with_systemd apt-get "$@" -y -qq -o Dpkg::Use-Pty=0 > "$fake/apt.log" 2>&1 ||
  { cat "$fake/apt.log"; say "apt-get $* failed"; exit 1; }; }

# From a machine without the package (an earlier run may have left one), a first install.
if dpkg-query -W -f='${Status}' vistrane 2> /dev/null | grep -q "ok installed"; then apt_quiet purge vistrane; fi
apt_quiet install "$(realpath "$deb")"
grep -qx "daemon-reload" "$fake/calls" || { say "install did not reload systemd"; cat "$fake/calls"; exit 1; }
! grep -q "restart" "$fake/calls" || { say "a first install restarted the service"; cat "$fake/calls"; exit 1; }
unit=$(ls /lib/systemd/system/vistrane.service /usr/lib/systemd/system/vistrane.service 2>/dev/null | head -1)
if command -v systemd-analyze > /dev/null; then
  systemd-analyze verify "$unit"
  say "systemd-analyze verify: ok"
fi
getent passwd vistrane > /dev/null || { say "postinst made no vistrane user"; exit 1; }

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work" "$fake"' EXIT
show=/usr/share/vistrane/show
# No monitor page: nothing listens beyond the raw DMX socket.
"$(dirname "$0")/offline.sh" /usr/bin/vistrane --root "$show/root" --usb "$show/usb" --dmx "raw:$work/dmx.sock" --display headless --http off \
  > "$work/out.txt" 2> "$work/err.txt" &
pid=$!
for _ in $(seq 100); do [ -S "$work/dmx.sock" ] && break; sleep 0.1; done
[ -S "$work/dmx.sock" ] || { say "installed player made no socket"; cat "$work/err.txt"; exit 1; }
# A frame signalled while the player's threads are still starting is dropped with the pending
# ready flag, so cue once they all run, and keep the cue up for a while as a desk would.
ready="All threads created...  entering sleep loop"
for _ in $(seq 300); do grep -qF "$ready" "$work/out.txt" && break; sleep 0.1; done
grep -qF "$ready" "$work/out.txt" || { say "installed player did not start its threads"; cat "$work/out.txt" "$work/err.txt"; exit 1; }
/usr/bin/vistrane-console --to "raw:$work/dmx.sock" --hold 2 dimmer=255 folder=0 file=2 > /dev/null
for _ in $(seq 200); do grep -q "The filename is: /image/002_internal.jpg" "$work/out.txt" && break; sleep 0.1; done
grep -q "The filename is: /image/002_internal.jpg" "$work/out.txt" || { say "installed player did not answer the cue"; cat "$work/out.txt" "$work/err.txt"; exit 1; }
say "installed player answered a cue: $(grep -m1 'The filename is' "$work/out.txt")"
kill "$pid" 2> /dev/null || true
wait "$pid" 2> /dev/null || true

# An upgrade (here the same version again) restarts a running service on the new programs.
apt_quiet install --reinstall "$(realpath "$deb")"
grep -qx "try-restart vistrane.service" "$fake/calls" || { say "upgrade did not restart the service"; cat "$fake/calls"; exit 1; }
say "upgrade restarts the service"
# A purge takes the user, the defaults file and the settings away.
apt_quiet purge vistrane
getent passwd vistrane > /dev/null && { say "purge left the vistrane user"; exit 1; }
getent group vistrane > /dev/null && { say "purge left the vistrane group"; exit 1; }
[ ! -e /etc/default/vistrane ] || { say "purge left /etc/default/vistrane"; exit 1; }
say "purge removes the user and the defaults"
