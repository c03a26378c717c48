#!/usr/bin/env bash
# How the Windows window's "Go!" grows with the address under wine: the time
# (wall, and the program's CPU time as Linux counts it) from a click until
# the snippet is shown, for 10,000 and 100,000 characters, and their ratio
# against the target of at most 12 for 10 times the length.
# usage: bench/wine_bench.sh BUILD_DIR (the MinGW build of scripts/windows.sh)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2> /dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$here/../tests/x_session.sh"
start_x_session
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
mkdir "$WINEPREFIX"
wineserver -p
wine wineboot -i > "$work/wineboot.log" 2>&1

wine "$build/brezlin.exe" > "$work/brezlin.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  xdotool search --onlyvisible --name '^Brezlin$' > /dev/null 2>&1 && break
  sleep 0.1
done
app=$(pgrep -n -f 'brezlin\.exe$' || true)
[ -n "$app" ] || { echo "the program did not start" >&2; exit 1; }

# Clock ticks of CPU time the program has used.
ticks() { awk '{ print $14 + $15 }' "/proc/$app/stat"; }
hertz=$(getconf CLK_TCK)
runs=3
measure() { # LENGTH -> "WALL CPU", medians in seconds
  local walls=() cpus=() before
  for _ in $(seq "$runs"); do
    before=$(ticks)
    walls+=("$(wine "$build/wine_probe.exe" go "$1" | tr -d '\r')")
    cpus+=("$(awk -v t="$(($(ticks) - before))" -v hz="$hertz" 'BEGIN { printf "%.3f", t / hz }')")
  done
  echo "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n 2p) $(printf '%s\n' "${cpus[@]}" | sort -g | sed -n 2p)"
}
wine "$build/wine_probe.exe" go 1000 > /dev/null # a first run, whose fonts and code are then loaded
read -r small_wall small_cpu <<< "$(measure 10000)"
read -r large_wall large_cpu <<< "$(measure 100000)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %8s s wall %8s s CPU\n' "Go! with 10,000 characters (median of $runs)" "$small_wall" "$small_cpu" \
  "Go! with 100,000 characters (median of $runs)" "$large_wall" "$large_cpu"
awk -v a="$small_wall" -v b="$large_wall" -v c="$small_cpu" -v d="$large_cpu" 'BEGIN {
  wall = b / a; cpu = c > 0 ? d / c : 0
  printf "growth for 10x the length: x%.1f wall, x%.1f CPU   target <= x12 %s\n", wall, cpu,
         (wall <= 12 ? "ok" : "OVER")
}'
