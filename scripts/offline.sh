#!/usr/bin/env bash
# Runs a command with no network but loopback, so nothing it starts reaches beyond the machine: a
# private network namespace (as root; otherwise inside a user namespace too). Already inside one
# (VT_OFFLINE=1): runs it as it is.
#
#   scripts/offline.sh COMMAND [ARG...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: scripts/offline.sh COMMAND [ARG...]" >&2; exit 2; }
[ "${VT_OFFLINE:-}" = 1 ] && exec "$@"
as=()
[ "$(id -u)" -ne 0 ] && as=(--user --map-root-user)
exec unshare "${as[@]}" --net env VT_OFFLINE=1 bash -c 'ip link set lo up && exec "$@"' offline "$@"
