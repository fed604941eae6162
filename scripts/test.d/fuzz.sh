#!/usr/bin/env bash
# The fuzz targets as a regression test (seconds, not minutes): every kept
# reproducer in tests/fuzz/regressions/NAME, then each target over its seeds
# and a few thousand mutations from a fixed random seed.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."

runs=${ZENTIQ_FUZZ_RUNS:-3000}

# Stack traces of a finding need the symbolizer of the compiler's version.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

build=build/fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  target=$build/tests/fuzz/zentiq-fuzz-$name
  log=$scratch/$name.log

  reproducers=(tests/fuzz/regressions/"$name"/*)
  if ((${#reproducers[@]})); then
    if ! "$target" "${reproducers[@]}" >"$log" 2>&1; then
      tail -n 30 "$log"
      failed+=("$name (reproducers)")
      continue
    fi
  fi

  mkdir -p "$scratch/corpus-$name"
  if "$target" -runs="$runs" -seed=1 -artifact_prefix="$scratch/" \
       "$scratch/corpus-$name" "$build/seeds/$name" >"$log" 2>&1; then
    echo "fuzz $name: ${#reproducers[@]} reproducer(s) checked; $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
  else
    tail -n 30 "$log"
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
