# Sourced by the tests that drive a real window: starts an X server and a
# window manager, and exports DISPLAY. Needs $work (a folder of the test's
# own) and the array pids, whose processes the caller ends on exit.
start_x_session() {
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$work/display")"
  openbox --sm-disable > "$work/openbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep window > /dev/null && break
    sleep 0.1
  done
  sleep 1 # openbox names itself before it is ready to manage windows
}
