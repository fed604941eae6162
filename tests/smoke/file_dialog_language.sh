#!/usr/bin/env bash
# Qt's own texts in the file dialog follow the program's language, on a real
# X server: the demo (the program's window on an emulated controller) is
# started under Xvfb in a language, its button is pressed, and the file
# dialog that opens is found by its title, which is Qt's own ("Open", or
# "打开" from Qt's Simplified Chinese translation); a screenshot of each is
# kept for a person to look at. Simplified Chinese (PRC) only gets Chinese,
# as the program's own texts do.
#
#   file_dialog_language.sh <zentiq-update-demo> <out-dir>
set -euo pipefail
demo=$1
out=$2
skip() { echo "SKIPPED: $*" >&2; exit 77; }
for tool in Xvfb xdotool xdpyinfo import; do
  command -v "$tool" >/dev/null || skip "$tool is missing: run scripts/setup"
done
# The dialog is found by its Chinese title, which X11 hands back only where
# the program's locale exists.
for l in zh_CN zh_TW en_US; do
  locale -a 2>/dev/null | grep -qix "$l.utf8" || skip "the $l.UTF-8 locale is missing: run scripts/setup"
done
[[ -n $(find /usr/share/qt6/translations -name 'qtbase_zh_CN.qm' 2>/dev/null) ]] \
  || skip "Qt's translations are missing (qt6-translations-l10n): run scripts/setup"
rm -rf "$out"
mkdir -p "$out"

source "$(dirname "$0")/xvfb.sh"
demo_pid=""
cleanup() {
  [[ -n $demo_pid ]] && kill "$demo_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
start_xvfb "$out"

# Waits (bounded) for a visible window whose title matches, prints its id.
find_window() {
  local id
  for _ in $(seq 150); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    [[ -n $id ]] && { echo "$id"; return 0; }
    kill -0 "$demo_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

while read -r lang title; do
  (cd "$out" && exec env -u LC_ALL -u LC_MESSAGES LANG="$lang" "$demo" >"$out/$lang.log" 2>&1) &
  demo_pid=$!
  window=$(find_window '^Zentiq Update v2\.00') || { cat "$out/$lang.log" >&2; echo "FAIL ($lang): no window" >&2; exit 1; }
  # The button is the window's only control that takes the focus.
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
  xdotool key --clearmodifiers space
  dialog=$(find_window "^$title\$") || {
    echo "FAIL ($lang): no file dialog titled \"$title\"; windows: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|')" >&2
    exit 1
  }
  sleep 0.5  # let the dialog's first paint land before the picture
  import -window root "$out/file-dialog-$lang.png"
  echo "$lang: file dialog \"$(xdotool getwindowname "$dialog")\", picture $out/file-dialog-$lang.png"
  kill "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || true
  demo_pid=""
done <<'TABLE'
zh_CN.UTF-8 打开
zh_TW.UTF-8 Open
en_US.UTF-8 Open
TABLE
