#!/usr/bin/env bash
# The demo without a display takes its guided tour to the end and writes a
# picture of each stage, in English and in Simplified Chinese.
#
#   demo_tour.sh <zentiq-update-demo> <out-dir>
set -euo pipefail
demo=$1
out=$2
rm -rf "$out"
check() {
  local lang=$1 dir=$2 button=$3
  env -u DISPLAY -u WAYLAND_DISPLAY -u LC_ALL -u LC_MESSAGES -u QT_QPA_PLATFORM LANG="$lang" \
    timeout 120 "$demo" --out "$dir" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; echo "FAIL: tour ($lang)" >&2; exit 1; }
  grep -q 'The tour is complete' "$dir.log" || { echo "FAIL: tour incomplete ($lang)" >&2; exit 1; }
  grep -qF "button:   \"$button\"" "$dir.log" || { echo "FAIL: button text ($lang)" >&2; exit 1; }
  for stage in 01-start 02-choose-file 03-confirm 04-progress 05-success 06-done \
               07-choose-file 08-confirm 09-progress 10-success 11-done; do
    [[ $(identify -format '%m' "$dir/$stage.png" 2>/dev/null) == PNG ]] || { echo "FAIL: $dir/$stage.png" >&2; exit 1; }
  done
}
mkdir -p "$out"
check en_US.UTF-8 "$out/en" "USB Update"
check zh_CN.UTF-8 "$out/zh_CN" "USB 升级"
echo "demo tour: OK"
