#!/usr/bin/env bash
# The Debian package's postinst and postrm tell udev about the rule only where
# udev runs (its control socket exists); in a chroot or a container they call
# nothing and still succeed. Inside scratch_system.sh (a scratch /run), with a
# stand-in udevadm that records its calls.
#
#   maintainer_scripts.sh <res/linux/debian>
set -uo pipefail
debian=$1

skip() { echo "SKIPPED: $*" >&2; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root (run inside scratch_system.sh)"
command -v python3 >/dev/null || skip "python3 is missing: run scripts/setup"

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir "$t/bin"
printf '#!/bin/sh\necho "$*" >>"%s/calls"\n' "$t" >"$t/bin/udevadm"
chmod +x "$t/bin/udevadm"

failures=0
# udev running (yes/no), script, argument, the udevadm calls expected (";"-separated)
while IFS='|' read -r udev script arg expected; do
  rm -rf /run/udev "$t/calls"
  if [[ $udev == yes ]]; then
    mkdir -p /run/udev
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET).bind(sys.argv[1])' /run/udev/control
  fi
  PATH=$t/bin:$PATH sh "$debian/$script" "$arg" >"$t/out" 2>&1
  status=$?
  calls=$(paste -sd ';' "$t/calls" 2>/dev/null)
  if [[ $status -ne 0 || $calls != "$expected" ]]; then
    echo "FAIL: udev running: $udev, $script $arg: status $status, udevadm calls \"$calls\", expected \"$expected\"; $(cat "$t/out")" >&2
    failures=$((failures + 1))
  fi
done <<'TABLE'
yes|postinst|configure|control --reload-rules;trigger --subsystem-match=hidraw --action=change
no|postinst|configure|
yes|postinst|abort-upgrade|
yes|postrm|remove|control --reload-rules
no|postrm|remove|
yes|postrm|purge|
TABLE
((failures == 0)) || exit 1
echo "postinst and postrm: udev told only where it runs: OK"
