#!/usr/bin/env bash
# scripts/run without a display says so in one line, points to the demo and
# fails, before building anything.
#
#   run_without_display.sh <scripts/run>
set -uo pipefail
output=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$1" 2>&1)
status=$?
[[ $status -ne 0 ]] || { echo "FAIL: scripts/run succeeded without a display" >&2; exit 1; }
[[ $status -ne 124 ]] || { echo "FAIL: scripts/run did not end" >&2; exit 1; }
[[ $(wc -l <<<"$output") -eq 1 ]] || { echo "FAIL: expected one line, got:"; echo "$output"; exit 1; } >&2
grep -q 'no display' <<<"$output" && grep -q 'scripts/demo' <<<"$output" \
  || { echo "FAIL: unexpected message: $output" >&2; exit 1; }
echo "scripts/run: $output"
