#!/usr/bin/env bash
# A fresh machine, proven: a minimal Debian 12 root is made with debootstrap
# from the package registry, this tree is copied into it, scripts/setup runs
# there as on a new machine (nothing installed beforehand, nothing left to
# Recommends), and every preset and every stage's build is configured and
# built inside, so that a missing compiler runtime, library or tool fails
# here, where the compilers' and linkers' own checks see it, instead of on
# somebody's new machine. The default preset's tests then run there too.
#
# Opt-in (not part of the default run; it downloads and installs the whole
# package list, about 2 GB): ZENTIQ_TEST_STAGES=fresh scripts/test
#
#   ZENTIQ_FRESH_SUITE    Debian suite (bookworm)
#   ZENTIQ_FRESH_MIRROR   the mirror debootstrap fetches from (else the first
#                         one in this machine's own package sources)
#   ZENTIQ_FRESH_KEEP=1   keep the root (build/fresh/root) for a look afterwards
#
# The new root gets this machine's own package sources (the release, its
# updates, its security fixes, as configured here), so that it reaches the
# same registry the machine does.
#
# Needs root (debootstrap, chroot, a private mount namespace); without it,
# or without debootstrap, the stage says SKIPPED and exits 77.
set -euo pipefail
cd "$(dirname "$0")/../.."
root_dir=$PWD

skip() { echo "fresh: SKIPPED: $*" >&2; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root (debootstrap and chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is missing: run scripts/setup"
command -v unshare >/dev/null || skip "unshare is missing (util-linux)"

suite=${ZENTIQ_FRESH_SUITE:-bookworm}
shopt -s nullglob
source_files=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && source_files+=("$f")
done
# The first mirror of the release itself (not of its security fixes).
host_mirror=$( { sed -n 's|^URIs: *||p' "${source_files[@]}" 2>/dev/null | tr ' ' '\n'
                 awk '$1 == "deb" {print ($2 ~ /^\[/ ? $3 : $2)}' "${source_files[@]}" 2>/dev/null; } |
               grep -E '^https?://' | grep -v -- '-security' | head -n 1 || true)
mirror=${ZENTIQ_FRESH_MIRROR:-$host_mirror}
[[ -n $mirror ]] || skip "this machine names no Debian mirror in its package sources: set ZENTIQ_FRESH_MIRROR"

work=$root_dir/build/fresh
root=$work/root
log=$work/fresh.log
mkdir -p "$work"
: >"$log"
say() { echo "fresh: $*" | tee -a "$log"; }

# A root left by an earlier run may still have mounts of a crashed run's
# namespace; those died with it, so the folder can simply go.
rm -rf "$root"
cleanup() {
  [[ ${ZENTIQ_FRESH_KEEP:-} == 1 ]] || rm -rf "$root"
}
trap cleanup EXIT

start=$SECONDS
say "debootstrap --variant=minbase $suite from this machine's first mirror"
if ! debootstrap --variant=minbase "$suite" "$root" "$mirror" >>"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "fresh: debootstrap failed (whole log: $log)" >&2
  exit 1
fi
# The new machine's package sources are this one's (debootstrap wrote only
# the release's own), or the release and its updates from the mirror given.
if [[ -n ${ZENTIQ_FRESH_MIRROR:-} ]]; then
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$mirror" "$suite" "$mirror" "$suite" \
    >"$root/etc/apt/sources.list"
else
  for f in "${source_files[@]}"; do
    mkdir -p "$root/$(dirname "$f")"
    cp "$f" "$root/$f"
  done
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The tree as it is now (committed or not, without build output), made a
# repository of its own so that the release's clean-tree check passes.
mkdir -p "$root/src/zentiq-update"
git ls-files -z --cached --others --exclude-standard |
  tar -C "$root_dir" --null -T - -cf - | tar -C "$root/src/zentiq-update" -xf -
say "tree copied ($(git rev-parse --short HEAD)$(git diff --quiet HEAD && echo '' || echo ', with changes'))"

# What runs inside: apt-get is all the new machine has until scripts/setup.
cat >"$root/src/fresh-inside.sh" <<'INSIDE'
#!/bin/bash
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 HOME=/root
cd /src/zentiq-update
step() { echo "fresh: === $*"; }

step "scripts/setup"
scripts/setup

jobs=$(nproc)
for preset in default asan tsan fuzz package run windows; do
  step "preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done

step "the Debian package"
scripts/package >/dev/null

step "the release (.deb, MSI, ZIP, sources, checksums)"
git init -q && git add -A
git -c user.name=fresh -c user.email=fresh@localhost commit -qm fresh
scripts/release --out /tmp/fresh-dist >/dev/null
(cd /tmp/fresh-dist && sha256sum -c --quiet SHA256SUMS)

step "the default preset's tests"
ctest --preset default -j "$jobs" --output-on-failure
INSIDE
chmod +x "$root/src/fresh-inside.sh"

# A private mount namespace: the root's /proc, /sys, /dev, /run and /tmp are
# gone with it, whatever way the run ends.
say "scripts/setup and every build inside the new root"
status=0
unshare --mount --propagation private bash -c '
  set -e
  r=$1
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs tmpfs "$r/run"
  mount -t tmpfs tmpfs "$r/tmp"
  mkdir -p "$r/dev/shm" && mount -t tmpfs tmpfs "$r/dev/shm"
  exec chroot "$r" /src/fresh-inside.sh
' fresh "$root" >>"$log" 2>&1 || status=$?

if ((status != 0)); then
  grep -E '^fresh: ===' "$log" | tail -n 1 >&2 || true
  tail -n 40 "$log" >&2
  echo "fresh: FAILED after $((SECONDS - start)) s (whole log: $log)" >&2
  exit 1
fi
grep -E '^fresh: ===|tests passed|Total Test time' "$log"
say "passed in $((SECONDS - start)) s: a fresh Debian $suite root set up by scripts/setup alone built every preset, the package and the release, and passed the default tests"
