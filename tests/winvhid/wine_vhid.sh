#!/usr/bin/env bash
# Runs a command with Wine on virtual hidraw nodes: a private mount namespace
# as tests/e2e/run_in_namespace.sh makes it, a Wine prefix whose HID bus reads
# /dev/hidraw* itself, and that prefix's wineserver started inside the
# namespace, so that Wine's HID bus sees the namespace's /dev and /sys and
# not the machine's.
#
#   wine_vhid.sh PREFIX HOST-DIR COMMAND [ARG...]
#
# HOST-DIR holds the Linux build's zentiq-vhid and zentiq-sysfs-shim.so. The
# command finds in its environment: WINE (the loader), WINEPREFIX, ZENTIQ_VHID
# (the daemon, to be started by the command with --access-delay-ms -1: Wine
# drops a node whose attributes change right after it appeared) and
# LD_PRELOAD (the shim, which every Wine process needs for libudev to take the
# namespace's tmpfs under /sys for sysfs). Exits 77 (skipped) where root,
# Wine, FUSE or the host programs are missing.
set -euo pipefail
prefix=$1 host=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

source "$here/../../cmake/wine-env.sh"

if [[ ${ZENTIQ_WINE_VHID_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || skip "the virtual hidraw nodes need root (a mount namespace and a FUSE mount)"
  [[ -n $wine && -x $wine ]] || skip "Wine is missing: run scripts/setup"
  for file in zentiq-vhid zentiq-sysfs-shim.so; do
    [[ -e $host/$file ]] ||
      skip "$host/$file is missing: build it with 'cmake --build --preset default --target zentiq-vhid zentiq-sysfs-shim'"
  done
  # The prefix is made (once) outside the namespace; a wineserver of this
  # prefix still running from elsewhere would show the machine's devices.
  ZENTIQ_WINE_WINDOWS=1 ZENTIQ_WINE_HIDRAW=1 \
    "$here/../../cmake/wine-run.sh" "$prefix" cmd /c exit </dev/null >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
  exec env ZENTIQ_WINE_VHID_INSIDE=1 "$here/../e2e/run_in_namespace.sh" "$0" "$prefix" "$host" "$@"
fi

# ---- inside the namespace ----
mkdir -p /dev/.vhid
export WINE=$wine WINEPREFIX=$prefix ZENTIQ_VHID=$host/zentiq-vhid
export LD_PRELOAD=$host/zentiq-sysfs-shim.so${LD_PRELOAD:+:$LD_PRELOAD}
# Wine's services are started with no terminal, so none of them holds the
# test's output open after it ends.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
"$@"
