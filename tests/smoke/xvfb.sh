# Sourced by the smoke tests that show a real window: start_xvfb DIR [SCREEN]
# starts Xvfb (screen SCREEN, 800x600x24 unless given) on a display number it
# finds free itself (-displayfd: no two tests can pick the same one), waits
# until it has said which, and exports DISPLAY
# (WAYLAND_DISPLAY unset, Qt on xcb). xvfb_pid is its process id, for the
# caller's cleanup; its log is DIR/xvfb.log.
xvfb_pid=""
start_xvfb() {
  local dir=$1 screen=${2:-800x600x24}
  rm -f "$dir/xvfb.display"
  # -noreset: the server does not reset when xdpyinfo below, its first
  # client, leaves; during a reset it refuses whoever connects then.
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $dir/xvfb.display ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  local number
  number=$(head -n 1 "$dir/xvfb.display" 2>/dev/null)
  [[ $number =~ ^[0-9]+$ ]] || { echo "Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; return 1; }
  export DISPLAY=:$number QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb on $DISPLAY does not answer" >&2; return 1; }
}
