#!/usr/bin/env bash
# One window per session, on a real X server: two starts of zentiq-update at
# the same moment make one window (one start ends, saying that the program
# already runs); with another program's window over it, a third start
# brings the program's window to the top and ends. Runs against this machine's
# own /sys and /dev, in a runtime directory of its own.
#
#   single_window.sh <zentiq-update> <out-dir>
set -euo pipefail
exe=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
for tool in Xvfb xdotool xdpyinfo xmessage xwininfo; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done

source "$(dirname "$0")/xvfb.sh"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$runtime"
}
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap cleanup EXIT
start_xvfb "$out"

export XDG_RUNTIME_DIR=$runtime
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"

fail() { echo "FAIL: $*" >&2; exit 1; }
windows() { xdotool search --onlyvisible --name '^Zentiq Update v2\.00$' 2>/dev/null || true; }
running() { kill -0 "$1" 2>/dev/null; }

# ---- two starts at the same moment
"$exe" >"$out/a.out" 2>"$out/a.err" &
a=$!
"$exe" >"$out/b.out" 2>"$out/b.err" &
b=$!
pids+=("$a" "$b")

# Until one of them has ended (bounded): never more than one window.
most=0
for _ in $(seq 750); do
  n=$(windows | wc -l)
  ((n > most)) && most=$n
  running "$a" && running "$b" || break
  sleep 0.02
done
if running "$a" && running "$b"; then fail "both starts still run"; fi
if running "$a"; then first=$a second=$b name=b; else first=$b second=$a name=a; fi
status=0
wait "$second" || status=$?
[[ $status -eq 0 ]] || { cat "$out/$name.err" >&2; fail "the second start ended with status $status"; }
grep -q 'already runs in this session' "$out/$name.err" || { cat "$out/$name.err" >&2; fail "the second start did not say why it ended"; }
running "$first" || fail "the first start ended too"

main=""
for _ in $(seq 150); do
  main=$(windows)
  [[ -n $main ]] && break
  sleep 0.1
done
[[ $(wc -l <<<"$main") -eq 1 && -n $main ]] || fail "windows of the program: '${main//$'\n'/ }'"
((most <= 1)) || fail "$most windows were seen at once"
echo "two starts at once: one window ($main), the other start ended with status 0"

# ---- a third start while the user works in another program
xmessage -title elsewhere "another program" &
pids+=($!)
other=""
for _ in $(seq 100); do
  other=$(xdotool search --onlyvisible --name '^elsewhere$' 2>/dev/null | head -n1 || true)
  [[ -n $other ]] && break
  sleep 0.1
done
[[ -n $other ]] || fail "the other program's window did not show"
xdotool windowfocus --sync "$other"
# The windows of the screen from the top-most down (xwininfo lists the root's
# children that way).
topmost() {
  local id
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    id=$((id))
    if [[ $id == "$main" || $id == "$other" ]]; then echo "$id"; return; fi
  done
}
[[ $(topmost) == "$other" ]] || fail "the other program's window is not above the program's"

status=0
timeout 30 "$exe" >"$out/c.out" 2>"$out/c.err" || status=$?
[[ $status -eq 0 ]] || { cat "$out/c.err" >&2; fail "the third start ended with status $status"; }
top=""
for _ in $(seq 100); do
  top=$(topmost)
  [[ $top == "$main" ]] && break
  sleep 0.05
done
[[ $top == "$main" ]] || fail "the program's window $main was not brought above the other program's $other"
[[ $(windows | wc -l) -eq 1 ]] || fail "more than one window after the third start"
# The focus is not asserted: the X server ignores a focus change stamped
# earlier than the last one (the user's click into the other program, here
# xdotool's), and with a window manager it is the manager's to grant.
echo "a third start: the program's window came to the top, status 0"

# The window closes as usual; the next start in the session is a first one.
xdotool windowfocus --sync "$main"
xdotool key --clearmodifiers Escape
for _ in $(seq 100); do
  running "$first" || break
  sleep 0.1
done
running "$first" && fail "zentiq-update did not end after Escape"
status=0
wait "$first" || status=$?
[[ $status -eq 0 ]] || fail "the program ended with status $status"
"$exe" >"$out/d.out" 2>"$out/d.err" &
d=$!
pids+=("$d")
for _ in $(seq 150); do
  [[ -n $(windows) ]] && break
  running "$d" || break
  sleep 0.1
done
[[ -n $(windows) ]] || { cat "$out/d.err" >&2; fail "a start after the window closed showed no window"; }
echo "after the window closed, the next start showed its own: OK"
