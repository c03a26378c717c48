#!/usr/bin/env bash
# With no display to open, the program says why on standard error and exits
# with 1: no crash, no signal. Usage: startup_failure_test.sh BREZLIN
set -uo pipefail
status=0
message=$(env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb DISPLAY=:4095 "$1" 2>&1 > /dev/null) || status=$?
if [ "$status" = 1 ] && grep -q '^brezlin: cannot start: ' <<< "$message"; then
  echo "startup failure: exit status 1 with a reason"
else
  echo "FAIL: exit status $status, message: $message"
  exit 1
fi
