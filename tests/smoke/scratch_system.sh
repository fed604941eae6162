#!/usr/bin/env bash
# Runs a command in a private mount namespace in which the system folders
# that scripts/run and scripts/setup change are scratch ones:
#   /etc, /usr/lib/udev   overlays on the real folders: they read as the
#                         real ones, and what is written lands in a scratch
#                         folder that goes with the namespace
#   /run                  an empty tmpfs (no udev socket, no user folders)
# Nothing outside the namespace changes. Needs root; where root, unshare or
# overlayfs are missing it says so and exits with 77, which ctest reports as
# skipped.
#
#   scratch_system.sh COMMAND [ARG...]
set -euo pipefail

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

if [[ ${ZENTIQ_SCRATCH_SYSTEM:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || skip "the scratch system folders need root (a mount namespace)"
  command -v unshare >/dev/null || skip "unshare is missing: run scripts/setup"
  unshare --mount --propagation private true 2>/dev/null || skip "cannot make a private mount namespace here"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  status=0
  ZENTIQ_SCRATCH_SYSTEM=1 SCRATCH=$scratch unshare --mount --propagation private -- "$0" "$@" || status=$?
  exit "$status"
fi

# ---- inside the namespace ----
for dir in /etc /usr/lib/udev; do
  name=${dir//\//_}
  mkdir -p "$SCRATCH/upper$name" "$SCRATCH/work$name"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$SCRATCH/upper$name,workdir=$SCRATCH/work$name" "$dir" \
    2>/dev/null || skip "cannot put an overlay on $dir here"
done
mount -t tmpfs -o mode=0755 scratch-run /run
unset SCRATCH ZENTIQ_SCRATCH_SYSTEM
exec "$@"
