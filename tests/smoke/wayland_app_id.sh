#!/usr/bin/env bash
# The window's app id as a Wayland desktop sees it: zentiq-update runs as a
# client of a headless Weston, and Wayland's own protocol log
# (WAYLAND_DEBUG=1) shows the app id it gives its window, which must be the
# desktop entry's name (its file name without ".desktop"): by it docks and
# task switchers find the entry's name and icon.
#
#   wayland_app_id.sh <zentiq-update> <desktop entry> <out-dir>
set -euo pipefail
exe=$1
entry=$2
out=$3
skip() { echo "SKIPPED: $*" >&2; exit 77; }
command -v weston >/dev/null || skip "weston is missing: run scripts/setup"
[[ -n $(find /usr/lib -path '*qt6/plugins/platforms/libqwayland-generic.so' 2>/dev/null | head -n 1) ]] \
  || skip "Qt's Wayland platform is missing (qt6-wayland): run scripts/setup"
rm -rf "$out"
mkdir -p "$out"
runtime=$(mktemp -d)
chmod 0700 "$runtime"
weston_pid=""
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $weston_pid ]] && kill "$weston_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$runtime
weston --no-config --backend=headless-backend.so --socket=zentiq-test --idle-time=0 >"$out/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do
  [[ -S $runtime/zentiq-test ]] && break
  kill -0 "$weston_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -S $runtime/zentiq-test ]] || { cat "$out/weston.log" >&2; echo "FAIL: Weston did not start" >&2; exit 1; }

WAYLAND_DISPLAY=zentiq-test QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 "$exe" >"$out/stdout.txt" 2>"$out/wayland.log" &
app_pid=$!
sent=""
for _ in $(seq 150); do
  sent=$(sed -n 's/.*xdg_toplevel@[0-9]*\.set_app_id("\(.*\)")$/\1/p' "$out/wayland.log" | head -n 1)
  [[ -n $sent ]] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
expected=$(basename "$entry" .desktop)
[[ $sent == "$expected" ]] || { tail -n 20 "$out/wayland.log" >&2; echo "FAIL: the window's app id is \"$sent\", not \"$expected\"" >&2; exit 1; }
echo "app id \"$sent\", the desktop entry's name"
