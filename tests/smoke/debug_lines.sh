#!/usr/bin/env bash
# The demo's tour runs two updates, one in each mode. Unless the user asks for
# the debug lines, none of them reaches stderr; asked for with ZENTIQ_DEBUG=1,
# with QT_LOGGING_RULES or with the demo's --verbose, they all do.
#
#   debug_lines.sh <zentiq-update-demo> <out-dir>
set -euo pipefail
demo=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
# Lines of the probe, of the boot-mode exchange and of each application-mode chunk.
lines='m_DevicePath:|SendFirmwarePacket cmd|Bytes received from sender|SET_FIRMWARE_DATA read_pos'

tour() {
  local name=$1 flag=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u ZENTIQ_DEBUG -u QT_LOGGING_RULES \
    LANG=en_US.UTF-8 QT_FORCE_STDERR_LOGGING=1 "$@" \
    timeout 120 "$demo" --out "$out/$name" $flag >"$out/$name.out" 2>"$out/$name.err" ||
    { cat "$out/$name.err" >&2; echo "FAIL: tour ($name)" >&2; exit 1; }
  grep -q 'The tour is complete' "$out/$name.out" || { echo "FAIL: tour incomplete ($name)" >&2; exit 1; }
}

tour quiet ""
if grep -Eq "$lines" "$out/quiet.err"; then
  grep -E "$lines" "$out/quiet.err" | head -5 >&2
  echo "FAIL: debug lines on stderr although nobody asked for them" >&2
  exit 1
fi

for run in "env:ZENTIQ_DEBUG=1" "rules:QT_LOGGING_RULES=zentiq.diagnostics=true" "verbose:--verbose"; do
  name=${run%%:*}
  setting=${run#*:}
  if [[ $setting == --* ]]; then tour "$name" "$setting"; else tour "$name" "" "$setting"; fi
  for line in 'm_DevicePath:' 'SendFirmwarePacket cmd' 'SET_FIRMWARE_DATA read_pos'; do
    grep -q "$line" "$out/$name.err" || { echo "FAIL: no \"$line\" on stderr ($name)" >&2; exit 1; }
  done
done
echo "debug lines: OK"
