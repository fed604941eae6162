#!/usr/bin/env bash
# The fuzz targets as a regression test (seconds, not minutes): every kept
# reproducer in tests/fuzz/regressions/NAME, then each target over its seeds
# and a few thousand mutations from a fixed random seed.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."

runs=${ZENTIQ_FUZZ_RUNS:-3000}

# Stack traces of a finding need a symbolizer (the distribution's default
# one reads clang 16's debug information).
ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}
export ASAN_SYMBOLIZER_PATH

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

build=build/fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# What broke (the property or the sanitizer's report) and where the input went.
report() {
  grep -m 1 -A 4 -E '\*\*\* property violated|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer' "$1" || true
  grep -E 'Test unit written to|^Running: ' "$1" | tail -n 1 || true
}

failed=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  target=$build/tests/fuzz/zentiq-fuzz-$name
  log=$scratch/$name.log

  reproducers=(tests/fuzz/regressions/"$name"/*)
  if ((${#reproducers[@]})); then
    if ! "$target" "${reproducers[@]}" >"$log" 2>&1; then
      report "$log"
      failed+=("$name (reproducers)")
      continue
    fi
  fi

  mkdir -p "$scratch/corpus-$name"
  if "$target" -runs="$runs" -seed=1 -artifact_prefix="$scratch/" \
       "$scratch/corpus-$name" "$build/seeds/$name" >"$log" 2>&1; then
    echo "fuzz $name: ${#reproducers[@]} reproducer(s) checked; $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
  else
    report "$log"
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
