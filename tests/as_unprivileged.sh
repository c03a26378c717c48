#!/usr/bin/env bash
# Runs a test program as an unprivileged user when started as root, as CI
# and these machines are: file permissions do not bind root, so tests of
# unreadable and unwritable files would prove nothing.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
fi
exec "$@"
