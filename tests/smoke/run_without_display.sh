#!/usr/bin/env bash
# scripts/run without a display installs and builds first (so that the next
# run on a desktop starts at once), then says so in one line, points to the
# demo and fails.
#
#   run_without_display.sh <scripts/run> <the program it builds>
set -uo pipefail
program=$2
output=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 870 "$1" 2>&1)
status=$?
[[ $status -ne 0 ]] || { echo "FAIL: scripts/run succeeded without a display" >&2; exit 1; }
[[ $status -ne 124 ]] || { echo "FAIL: scripts/run did not end" >&2; exit 1; }
[[ -x $program ]] || { echo "FAIL: scripts/run did not build $program" >&2; exit 1; }
last=$(tail -n 1 <<<"$output")
grep -q 'no display' <<<"$last" && grep -q 'scripts/demo' <<<"$last" \
  || { echo "FAIL: the last line is not the one about the display:"; echo "$output"; exit 1; } >&2
[[ $(grep -c 'display' <<<"$output") -eq 1 ]] \
  || { echo "FAIL: the display is mentioned more than once:"; echo "$output"; exit 1; } >&2
echo "scripts/run: $last"
