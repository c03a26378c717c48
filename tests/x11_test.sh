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

QT_QPA_PLATFORM=xcb "$brezlin" > "$work/brezlin.log" 2>&1 &
app=$!
pids+=($app)
if ! window=$(wait_for_window --classname '^brezlin$'); then
  echo "FAIL: no window"; xdotool search --classname brezlin; pgrep -a openbox
  cat "$work"/*.log
  exit 1
fi
wait_until 60 is_active "$window" || fail "the window is not active at start"

# What the window manager is told: a fixed size, no minimise or maximise, an icon.
properties=$(xprop -id "$window" WM_NAME WM_NORMAL_HINTS _MOTIF_WM_HINTS _NET_WM_ICON | cut -c1-200)
grep -q 'WM_NAME(.*) = "Brezlin"' <<< "$properties" || fail "title is not Brezlin"
grep -q 'program specified minimum size: 317 by 254' <<< "$properties" || fail "minimum size"
grep -q 'program specified maximum size: 317 by 254' <<< "$properties" || fail "maximum size"
functions=$(sed -n 's/^_MOTIF_WM_HINTS.* = [^,]*, \([^,]*\),.*/\1/p' <<< "$properties")
(( (functions & 0x18) == 0 && (functions & 0x20) != 0 )) ||
  fail "window functions $functions: want close, no minimise or maximise"
grep -q '^_NET_WM_ICON(CARDINAL) = ' <<< "$properties" || fail "no window icon"

# Clicks and keys reach the window in the order they are sent, so nothing
# waits between them; what they lead to is asked for until it holds.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
# Copies the output box and compares the clipboard with FILE; output_is does
# it again until they are the same: the copy may read the box before Go! has
# filled it, and the clipboard may be read before it holds the copy.
copied_output() { # FILE
  click 100 150 # the output box
  xdotool key --clearmodifiers ctrl+a ctrl+c
  xclip -o -selection clipboard > "$work/copied" 2> /dev/null && cmp -s "$1" "$work/copied"
}
output_is() { # ADDRESS
  "$cli" snippet "$1" | tr -d '\r' | head -c -1 > "$work/expected"
  wait_until 60 copied_output "$work/expected"
}

# Focus starts in the address field: just type.
xdotool type --delay 30 'jan.kowalski@example.com'
click 264 20 # Go!
output_is jan.kowalski@example.com || fail "the output box does not hold the snippet for jan.kowalski@example.com"

if [ -n "$screenshot" ]; then
  click 264 20 # Go! again, to show the snippet unselected
  sleep 0.5     # for the picture alone, which nothing checks
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root -crop "$((WIDTH + 16))x$((HEIGHT + 44))+$((X - 8))+$((Y - 36))" "$screenshot"
fi

# An empty field: the error box, then the focus is back in the field.
click 100 35 # the address field
xdotool key --clearmodifiers ctrl+a BackSpace
click 264 20 # Go!
if box=$(wait_for_window --name '^Błąd$'); then
  wait_until 60 is_active "$box" || fail "the error box is not active"
  xdotool key Return
  gone --name '^Błąd$' || fail "Enter did not close the error box"
else
  fail "no error box for an empty address"
fi
wait_until 60 is_active "$window" || fail "the window is not active after the error box"
xdotool type --delay 30 'x@y.z'
click 264 20
output_is x@y.z || fail "after the error box, typing did not reach the address field"

# Alt+F4 ends the program, without a question, with exit status 0.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
status=0
timeout 60 tail --pid="$app" -f /dev/null || fail "Alt+F4 did not end the program"
wait "$app" || status=$?
[ "$status" = 0 ] || fail "exit status $status after Alt+F4"

if [ "$failures" -eq 0 ]; then echo "x11: all checks passed"; else cat "$work"/*.log; exit 1; fi
