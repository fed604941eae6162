#!/usr/bin/env bash
# The Win32 window under Wine, in English and in Chinese, each on an Xvfb
# display of its own (a free one, as start_xvfb finds it): finds the demo's
# window by its title, takes a picture, presses the update button, takes a
# picture of the file dialog, cancels it and closes the window with Escape;
# the program must then end.
#   wine_window.sh DEMO.exe OUTDIR PREFIX WINE-RUN
# Exits 77 (skipped) when Xvfb, xdpyinfo, xdotool or ImageMagick is missing,
# or a locale it needs (scripts/setup makes them).
set -uo pipefail
exe=$1 out=$2 prefix=$3 wine_run=$4
source "$(dirname "$0")/xvfb.sh"

for tool in Xvfb xdpyinfo xdotool import; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
for l in zh_CN en_US; do
  locale -a 2>/dev/null | grep -qix "$l.utf8" ||
    { echo "SKIPPED: the $l.UTF-8 locale is missing: run scripts/setup"; exit 77; }
done
mkdir -p "$out"
export ZENTIQ_WINE_WINDOWS=1

program=
cleanup() {
  [[ -n $program ]] && kill "$program" 2>/dev/null
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  xvfb_pid= program=
}
trap cleanup EXIT

fail() { echo "FAIL ($lang): $*"; exit 1; }

# wait_for SECONDS NAME-REGEX: the id of the first window with such a title.
wait_for() {
  local until=$((SECONDS + $1)) id
  while ((SECONDS < until)); do
    id=$(xdotool search --name "$2" 2>/dev/null | head -1)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.3
  done
  return 1
}

run_language() {
  lang=$1 open_title=$2
  start_xvfb "$out" 1024x768x24 || fail "no X server"

  LANG=$lang LC_ALL=$lang "$wine_run" "$prefix" "$exe" </dev/null >"$out/$lang.log" 2>&1 &
  program=$!

  main=$(wait_for 90 '^Zentiq Update v2.00') || fail "no window titled \"Zentiq Update v2.00...\""
  sleep 1  # the first paint
  echo "$lang: window \"$(xdotool getwindowname "$main")\""
  import -window root "$out/$lang-1-window.png"

  # The update button is the dialog's one tab stop and has the focus.
  xdotool windowfocus --sync "$main" 2>/dev/null
  xdotool key --clearmodifiers space
  files=$(wait_for 30 "^$open_title\$") || fail "the button opened no file dialog"
  sleep 1
  import -window root "$out/$lang-2-file-dialog.png"

  xdotool windowfocus --sync "$files" 2>/dev/null
  xdotool key Escape
  for _ in $(seq 100); do xdotool search --name "^$open_title\$" >/dev/null 2>&1 || break; sleep 0.2; done
  xdotool windowfocus --sync "$main" 2>/dev/null
  xdotool key Escape
  for _ in $(seq 150); do kill -0 "$program" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$program" 2>/dev/null && fail "the program did not end after Escape"
  wait "$program" || fail "the program ended with status $?"
  cleanup
}

run_language en_US.UTF-8 Open
run_language zh_CN.UTF-8 打开
echo "pictures in $out"
