#!/usr/bin/env bash
# The real window in a real X server with a window manager, driven with the
# keyboard and mouse as a person would, its output read through the clipboard.
# Usage: x11_test.sh BREZLIN BREZLIN_CLI [SCREENSHOT.png]
set -euo pipefail
brezlin=$1 cli=$2 screenshot=${3:-}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

source "$(dirname "$0")/x_session.sh"
start_x_session

# A visible window matching the search, within 20 seconds.
wait_for_window() {
  for _ in $(seq 200); do
    xdotool search --onlyvisible --limit 1 "$@" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}

QT_QPA_PLATFORM=xcb "$brezlin" > "$work/brezlin.log" 2>&1 &
app=$!
pids+=($app)
if ! window=$(wait_for_window --classname '^brezlin$'); then
  echo "FAIL: no window"; xdotool search --classname brezlin; pgrep -a openbox
  cat "$work"/*.log
  exit 1
fi
for _ in $(seq 100); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ] && break; sleep 0.1; done
[ "$(xdotool getactivewindow)" = "$window" ] || fail "the window is not active at start"

# What the window manager is told: a fixed size, no minimise or maximise, an icon.
properties=$(xprop -id "$window" WM_NAME WM_NORMAL_HINTS _MOTIF_WM_HINTS _NET_WM_ICON | cut -c1-200)
grep -q 'WM_NAME(.*) = "Brezlin"' <<< "$properties" || fail "title is not Brezlin"
grep -q 'program specified minimum size: 317 by 254' <<< "$properties" || fail "minimum size"
grep -q 'program specified maximum size: 317 by 254' <<< "$properties" || fail "maximum size"
functions=$(sed -n 's/^_MOTIF_WM_HINTS.* = [^,]*, \([^,]*\),.*/\1/p' <<< "$properties")
(( (functions & 0x18) == 0 && (functions & 0x20) != 0 )) ||
  fail "window functions $functions: want close, no minimise or maximise"
grep -q '^_NET_WM_ICON(CARDINAL) = ' <<< "$properties" || fail "no window icon"

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }
copy_output() {
  click 100 150 # the output box
  xdotool key --clearmodifiers ctrl+a ctrl+c
  sleep 0.3
  xclip -o -selection clipboard 2> /dev/null || true
}
expected() { "$cli" snippet "$1" | tr -d '\r' | head -c -1; }

# Focus starts in the address field: just type.
xdotool type --delay 30 'jan.kowalski@example.com'
click 264 20 # Go!
[ "$(copy_output)" = "$(expected jan.kowalski@example.com)" ] ||
  fail "the output box does not hold the snippet for jan.kowalski@example.com"

if [ -n "$screenshot" ]; then
  click 264 20 # Go! again, to show the snippet unselected
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root -crop "$((WIDTH + 16))x$((HEIGHT + 44))+$((X - 8))+$((Y - 36))" "$screenshot"
fi

# An empty field: the error box, then the focus is back in the field.
click 100 35 # the address field
xdotool key --clearmodifiers ctrl+a BackSpace
click 264 20 # Go!
if box=$(wait_for_window --name '^Błąd$'); then
  xdotool key Return
  sleep 0.5
  xdotool search --onlyvisible --name '^Błąd$' > /dev/null && fail "Enter did not close the error box"
else
  fail "no error box for an empty address"
fi
xdotool type --delay 30 'x@y.z'
click 264 20
[ "$(copy_output)" = "$(expected x@y.z)" ] || fail "after the error box, typing did not reach the address field"

# Alt+F4 ends the program, without a question, with exit status 0.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
status=0
timeout 10 tail --pid="$app" -f /dev/null || fail "Alt+F4 did not end the program"
wait "$app" || status=$?
[ "$status" = 0 ] || fail "exit status $status after Alt+F4"

if [ "$failures" -eq 0 ]; then echo "x11: all checks passed"; else cat "$work"/*.log; exit 1; fi
