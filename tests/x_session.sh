# Sourced by the tests that drive a real window: starts an X server and a
# window manager, and exports DISPLAY. Needs $work (a folder of the test's
# own) and the array pids, whose processes the caller ends on exit.
#
# What these tests wait for is always a state they can ask about, never a
# length of time: a loaded machine then only makes them slower. The deadlines
# are long, as they are reached only when something is wrong.

# Runs COMMAND until it succeeds, every tenth of a second for up to SECONDS;
# fails if it never did. Its output is the caller's.
wait_until() { # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# The id of a visible window matching the xdotool search, once there is one.
wait_for_window() { # SEARCH_OPTIONS...
  wait_until 60 xdotool search --onlyvisible --limit 1 "$@" 2> /dev/null
}
no_window() { ! xdotool search --onlyvisible "$@" > /dev/null 2>&1; }
# Succeeds once no visible window matches the search.
gone() { # SEARCH_OPTIONS...
  wait_until 60 no_window "$@"
}
is_active() { [ "$(xdotool getactivewindow 2> /dev/null)" = "$1" ]; }

start_x_session() {
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_until 60 test -s "$work/display" || {
    echo "Xvfb did not start" >&2
    return 1
  }
  export DISPLAY=":$(cat "$work/display")"
  # openbox names itself on the root window before it manages windows; what
  # it runs with --startup runs once it has taken the windows already there
  # and gives the focus to new ones.
  openbox --sm-disable --startup "touch '$work/openbox-ready'" > "$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_until 60 test -e "$work/openbox-ready" || {
    echo "openbox did not start" >&2
    return 1
  }
}
