#!/usr/bin/env bash
# Installs the package scripts/npm.sh packed into the npm tests' folder, as a
# site would install it from the registry, beside the packages `npm ci`
# installed there from the lock file (which stays as it is).
# usage: install.sh PACKAGE_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarballs=("$1"/brezlin-*.tgz)
[ -f "${tarballs[0]}" ] || { echo "no brezlin-*.tgz in $1: run scripts/npm.sh first" >&2; exit 1; }
[ -d "$here/node_modules" ] || { echo "run npm ci --prefix tests/npm first" >&2; exit 1; }
npm install --prefix "$here" --no-save --no-audit --no-fund --loglevel=error "$(realpath "${tarballs[0]}")"
