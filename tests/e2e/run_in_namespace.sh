#!/usr/bin/env bash
# Runs a command in a private mount namespace set up for virtual hidraw
# nodes, the way a desktop's kernel would show them:
#   /dev                          a scratch tmpfs; null, zero, full, random,
#                                 urandom, tty, ptmx, fuse and the pts, shm
#                                 and mqueue mounts are bound back from the
#                                 real /dev
#   /sys/class/hidraw             a scratch tmpfs (no real hidraw node shows)
#   /sys/devices/virtual/misc     a scratch tmpfs with the real entries bound
#                                 back, so a uhid folder can be made there
#   /mnt                          a scratch tmpfs for the test's own files
# Nothing outside the namespace changes. Needs root; where root, unshare,
# /dev/fuse or the X tools are missing it says so and exits with 77, which
# ctest reports as skipped.
#
#   run_in_namespace.sh COMMAND [ARG...]
set -euo pipefail

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

if [[ ${ZENTIQ_VHID_NAMESPACE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || skip "the virtual hidraw nodes need root (a mount namespace and a FUSE mount)"
  for tool in unshare setpriv Xvfb xdotool import compare tesseract; do
    command -v "$tool" >/dev/null || skip "$tool is missing: run scripts/setup"
  done
  [[ -c /dev/fuse ]] || skip "/dev/fuse is missing: FUSE is not available here"
  unshare --mount --propagation private true 2>/dev/null || skip "cannot make a private mount namespace here"
  exec env ZENTIQ_VHID_NAMESPACE=1 unshare --mount --propagation private -- "$0" "$@"
fi

# ---- inside the namespace ----
mount -t tmpfs -o mode=0755 e2e-scratch /mnt
mkdir /mnt/.real-dev /mnt/.real-misc
mount --rbind /dev /mnt/.real-dev
mount --bind /sys/devices/virtual/misc /mnt/.real-misc

mount -t tmpfs -o mode=0755 e2e-dev /dev
for node in null zero full random urandom tty ptmx fuse; do
  [[ -e /mnt/.real-dev/$node ]] || continue
  touch "/dev/$node"
  mount --bind "/mnt/.real-dev/$node" "/dev/$node"
done
for dir in pts shm mqueue; do
  [[ -d /mnt/.real-dev/$dir ]] || continue
  mkdir "/dev/$dir"
  mount --rbind "/mnt/.real-dev/$dir" "/dev/$dir"
done
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

mount -t tmpfs -o mode=0755 e2e-hidraw /sys/class/hidraw
mount -t tmpfs -o mode=0755 e2e-misc /sys/devices/virtual/misc
for entry in /mnt/.real-misc/*; do
  name=$(basename "$entry")
  if [[ -d $entry ]]; then mkdir "/sys/devices/virtual/misc/$name"; else touch "/sys/devices/virtual/misc/$name"; fi
  mount --bind "$entry" "/sys/devices/virtual/misc/$name"
done

exec "$@"
