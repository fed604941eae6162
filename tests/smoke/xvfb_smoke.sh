#!/usr/bin/env bash
# The real window on a real X server: starts Xvfb on a free display, runs
# zentiq-update against this machine's own /sys and /dev (no controller is
# attached here), finds the window by its title, checks that its WM_CLASS is
# the one the desktop entry names (StartupWMClass, by which an X11 desktop
# finds the entry's name and icon), takes a screenshot, closes the window
# with Escape as a user would and expects a clean exit.
#
#   xvfb_smoke.sh <zentiq-update> <out-dir> <desktop entry>
set -euo pipefail
exe=$1
out=$2
desktop_entry=$3
mkdir -p "$out"
for tool in Xvfb xdotool xdpyinfo xprop import; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done

source "$(dirname "$0")/xvfb.sh"
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
start_xvfb "$out"

# In a sanitizer build: leave the D-Bus library's own allocations out.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
"$exe" >"$out/stdout.txt" 2>"$out/stderr.txt" &
app_pid=$!

window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^Zentiq Update v2\.00$' 2>/dev/null | head -n1 || true)
  [[ -n $window ]] && break
  kill -0 "$app_pid" 2>/dev/null || { echo "zentiq-update ended before its window showed" >&2; cat "$out/stderr.txt" >&2; exit 1; }
  sleep 0.1
done
[[ -n $window ]] || { echo "no window titled \"Zentiq Update v2.00\"" >&2; cat "$out/stderr.txt" >&2; exit 1; }
echo "window $window: $(xdotool getwindowname "$window")"

# WM_CLASS is "instance", "class"; the desktop matches StartupWMClass to it.
wm_class=$(xprop -id "$window" WM_CLASS)
startup_class=$(sed -n 's/^StartupWMClass=//p' "$desktop_entry")
[[ -n $startup_class && $wm_class == *", \"$startup_class\"" ]] \
  || { echo "the window's $wm_class is not the desktop entry's StartupWMClass=$startup_class" >&2; exit 1; }
echo "$wm_class, as the desktop entry's StartupWMClass says"

sleep 0.5  # let the first paint land
import -window root "$out/screen.png"
echo "screenshot: $out/screen.png"

# Escape is the dialog's Cancel: with no update running the window closes
# and the program ends.
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool key --clearmodifiers Escape
for _ in $(seq 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "zentiq-update did not end after Escape" >&2
  exit 1
fi
status=0
wait "$app_pid" || status=$?
app_pid=""
[[ $status -eq 0 ]] || { echo "zentiq-update ended with status $status" >&2; cat "$out/stderr.txt" >&2; exit 1; }
echo "closed with Escape, exit status 0"
