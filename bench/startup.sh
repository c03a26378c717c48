#!/usr/bin/env bash
# Start-up time (launch until the window is mapped) and memory (RSS and PSS
# once it is up) of the program next to an empty Qt window, in a real X
# server. Usage: startup.sh BREZLIN EMPTY_WINDOW [RUNS]
set -euo pipefail
brezlin=$1 empty=$2 runs=${3:-10}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2> /dev/null || true; rm -rf "$work"' EXIT

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb
openbox --sm-disable > /dev/null 2>&1 &
pids+=($!)
sleep 2

# Prints "milliseconds rss_kib pss_kib" for one start of $1.
measure() {
  local program=$1 start end pid
  start=$(date +%s%N)
  "$program" > /dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --pid "$pid" > /dev/null 2>&1; do sleep 0.005; done
  end=$(date +%s%N)
  sleep 0.5
  local rss pss
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  echo "$(((end - start) / 1000000)) $rss $pss"
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

report() {
  local name=$1 program=$2
  : > "$work/$name"
  for _ in $(seq "$runs"); do measure "$program" >> "$work/$name"; done
  printf '%-14s start %5s ms   RSS %6s KiB   PSS %6s KiB   (median of %s)\n' "$name" \
    "$(cut -d' ' -f1 "$work/$name" | median)" "$(cut -d' ' -f2 "$work/$name" | median)" \
    "$(cut -d' ' -f3 "$work/$name" | median)" "$runs"
}

report brezlin "$brezlin"
report empty_window "$empty"
