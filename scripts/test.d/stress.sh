#!/usr/bin/env bash
# The threaded tests again and again: every test labelled `threads` is run
# several times in a row in the plain build and under ThreadSanitizer, so a
# test that fails one run in fifty fails here instead of in somebody else's
# submission later. scripts/stress runs the same for longer and counts.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Chosen so that the stage takes a few minutes on a 2-core machine.
default_repeat=${ZENTIQ_STRESS_REPEAT:-25}
tsan_repeat=${ZENTIQ_STRESS_TSAN_REPEAT:-4}

jobs=$(nproc)
status=0
for preset in default tsan; do
  repeat=$default_repeat
  [[ $preset == tsan ]] && repeat=$tsan_repeat
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  log=build/$preset/stress.log
  start=$SECONDS
  if ctest --preset "$preset" -L threads -j "$jobs" --repeat "until-fail:$repeat" \
       --output-on-failure >"$log" 2>&1; then
    echo "stress $preset: every test labelled threads passed $repeat times in a row ($((SECONDS - start)) s)"
  else
    # The failing tests' own output, then ctest's summary of them.
    grep -E -A 40 '\*\*\*Failed|\(Failed\)|\(Timeout\)|Exception' "$log" | head -n 200 || true
    sed -n '/tests passed/,$p' "$log"
    echo "stress $preset: failed (whole log: $log)" >&2
    status=1
  fi
done
exit $status
