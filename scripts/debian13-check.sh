#!/usr/bin/env bash
# Builds and tests this checkout natively on Debian 13 (current Raspberry Pi OS's base) from any
# Debian machine: a Debian 13 chroot made by mmdebstrap with the build and test packages, the
# release tree built there with -Werror, its suite run with no network but loopback, then the
# package check (install, cue, upgrade, purge) inside the chroot. Needs root and mmdebstrap.
#
#   scripts/debian13-check.sh [--chroot DIR] [--no-package] [-- CTEST ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
chroot_dir=build/debian13-chroot
package=1
while [ $# -gt 0 ]; do
  case "$1" in
    --chroot) chroot_dir=$2; shift 2 ;;
    --no-package) package=0; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "debian13-check: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v mmdebstrap > /dev/null || { echo "debian13-check: needs mmdebstrap (apt install mmdebstrap)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "debian13-check: needs root (chroot, mounts)" >&2; exit 1; }

if [ ! -x "$chroot_dir/usr/bin/cmake" ]; then
  packages=$(scripts/packages.sh build test ci | grep -vx 'g++-aarch64-linux-gnu\|qemu-user' | paste -sd, -)
  rm -rf "$chroot_dir"
  mmdebstrap --variant=apt --include="$packages,git" trixie "$chroot_dir" http://deb.debian.org/debian
fi
rm -rf "$chroot_dir/src"
git clone -q . "$chroot_dir/src"

# Everything below runs in its own mount namespace (the chroot's /proc, /dev, /sys go with it) and
# with no network but loopback.
export VT_PACKAGE=$package
unshare --mount --net bash -euo pipefail -c '
  root=$1; shift
  mount --make-rprivate /
  mount --rbind "$root" "$root"  # a mount point, as the tests that make mount namespaces need
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  exec chroot "$root" bash -euo pipefail -c '"'"'
    ip link set lo up
    cd /src
    cmake --preset release -DVT_WERROR=ON > /dev/null
    cmake --build --preset release -j "$(nproc)"
    ctest --preset release -j "$(($(nproc) * 2))" --output-on-failure "$@"
    [ "$VT_PACKAGE" != 1 ] || scripts/package-check.sh --build build/release --install
  '"'"' ctest "$@"
' unshare "$(realpath "$chroot_dir")" "$@"
