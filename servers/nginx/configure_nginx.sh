#!/usr/bin/env bash
# Runs nginx-dev's configure with Debian's flags and this module, for what it
# generates: objs/ngx_auto_config.h, ngx_auto_headers.h and the module list.
# configure wants auto/ and src/ in its working folder and writes a Makefile
# there, so it runs in a tree of links rather than in nginx-dev's own.
# Usage: configure_nginx.sh NGINX_DEV_TREE MODULE_DIR WORK_DIR OBJS_DIR
set -euo pipefail
source_tree=$1 module=$2 work=$3 objs=$4
rm -rf "$work" "$objs"
mkdir -p "$work"
cd "$work"
for name in auto src configure; do ln -s "$source_tree/$name" .; done
# shellcheck source=/dev/null
. "$source_tree/conf_flags"
if ! ./configure "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$module" --builddir="$objs" \
  > configure.log 2>&1; then
  cat configure.log >&2
  exit 1
fi
