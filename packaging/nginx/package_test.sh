#!/usr/bin/env bash
# libnginx-mod-http-brezlin passes lintian, holds the module (stripped) and
# its load_module line, installs with apt-get and enables itself as Debian's
# libnginx-mod-* do, protects a page in Debian's nginx, and leaves nothing
# behind when purged. The nginx is one started here in the foreground on a
# free port of 127.0.0.1 with a scratch configuration that includes
# modules-enabled, never the system's service. Needs root and apt-get.
# Usage: package_test.sh DEB
set -euo pipefail
deb=$(realpath "$1")
package=libnginx-mod-http-brezlin
module=/usr/lib/nginx/modules/ngx_http_brezlin_module.so
available=/usr/share/nginx/modules-available/mod-http-brezlin.conf
enabled=/etc/nginx/modules-enabled/50-mod-http-brezlin.conf
work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2> /dev/null && wait "$nginx_pid" 2> /dev/null; fi
  if dpkg-query -W "$package" > /dev/null 2>&1; then
    apt-get remove --purge -y -qq "$package" > /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
fetch() {
  python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' "$1"
}

lintian --fail-on error "$deb" 2> /dev/null || fail "lintian reports errors"

expected_files=$(sort <<FILES
.$module
.$available
./usr/share/doc/$package/copyright
./usr/share/doc/$package/changelog.gz
FILES
)
dpkg-deb -c "$deb" > "$work/contents"
diff <(echo "$expected_files") <(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort) ||
  fail "the package holds other files than expected"
awk '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x") || ($1 ~ /^-/ && $1 != "-rw-r--r--")' \
  "$work/contents" > "$work/bad-modes"
[ -s "$work/bad-modes" ] && fail "wrong owner or mode: $(cat "$work/bad-modes")"
dpkg-deb -x "$deb" "$work/root"
[ "$(cat "$work/root$available")" = "load_module modules/ngx_http_brezlin_module.so;" ] ||
  fail "$available does not load the module: $(cat "$work/root$available")"
# Stripped as dh_strip would: no symbol table, no debug info.
readelf -S "$work/root$module" | grep -Eq '\.(symtab|debug_[a-z]+|comment) ' &&
  fail "the module is not stripped"

# nginx loads a module only for its own ABI, so that is what the package
# depends on, as Debian's modules do.
depends=$(dpkg-deb -f "$deb" Depends)
abi=$(dpkg-query -W -f='${Provides}' nginx | grep -o 'nginx-abi-[^ ,]*' || true)
[ -n "$abi" ] || fail "the installed nginx provides no nginx-abi"
grep -Eq "(^|, )$abi(,|$)" <<< "$depends" || fail "Depends lacks the installed nginx's $abi: $depends"
grep -Eq "(^|, )libc6 \(>= [^)]+\)(,|$)" <<< "$depends" || fail "Depends lacks libc6: $depends"
[ "$(dpkg-deb -f "$deb" Section)" = httpd ] || fail "Section is not httpd"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$work/apt.log" ||
  { cat "$work/apt.log"; fail "apt-get cannot install the package"; exit 1; }
[ "$(readlink "$enabled")" = "$available" ] || fail "$enabled does not link $available"

# Debian's nginx, with the modules the system enables, serving a scratch
# site: the page's address is protected under "brezlin on" and left as it is
# under "brezlin off". load_module names the module relative to the prefix,
# which holds a modules link as Debian's own does.
mkdir -p "$work/prefix/tmp" "$work/site"
ln -s /usr/lib/nginx/modules "$work/prefix/modules"
printf '%s\n' '<!DOCTYPE html><html><head><title>Contact</title></head><body>' \
  '<p>Write to <a href="mailto:grace@example.org">grace@example.org</a>.</p></body></html>' \
  > "$work/site/index.html"
chmod -R a+rX "$work"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=
[ "$(id -u)" -eq 0 ] && user="user nobody nogroup;"
cat > "$work/nginx.conf" <<CONF
include /etc/nginx/modules-enabled/*.conf;
worker_processes 1;
$user
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/prefix/tmp/body;
  proxy_temp_path $work/prefix/tmp/proxy;
  fastcgi_temp_path $work/prefix/tmp/fastcgi;
  uwsgi_temp_path $work/prefix/tmp/uwsgi;
  scgi_temp_path $work/prefix/tmp/scgi;
  types { text/html html; }
  server {
    listen 127.0.0.1:$port;
    root $work/site;
    location /protected/ { alias $work/site/; brezlin on; }
    location /plain/ { alias $work/site/; brezlin off; }
  }
}
CONF
nginx_command=(/usr/sbin/nginx -p "$work/prefix/" -c "$work/nginx.conf"
  -g "daemon off; pid $work/nginx.pid; error_log $work/error.log warn;")
"${nginx_command[@]}" -t > "$work/syntax.log" 2>&1 ||
  { cat "$work/syntax.log"; fail "nginx does not take the configuration with the module"; exit 1; }
"${nginx_command[@]}" > "$work/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 50); do
  fetch "http://127.0.0.1:$port/plain/index.html" > /dev/null 2>&1 && break
  sleep 0.1
done
plain=$(fetch "http://127.0.0.1:$port/plain/index.html") || fail "nginx does not serve the page"
protected=$(fetch "http://127.0.0.1:$port/protected/index.html") ||
  fail "nginx does not serve the page with brezlin on"
grep -q 'grace@example.org' <<< "$plain" || fail "brezlin off changed the page: $plain"
grep -q 'grace@example.org' <<< "$protected" && fail "the address is in the page with brezlin on: $protected"
grep -q 'href="mailto:' <<< "$protected" && fail "a mailto: link is left with brezlin on: $protected"
grep -q '<a data-brezlin-href="' <<< "$protected" || fail "no protected link with brezlin on: $protected"
kill "$nginx_pid"
wait "$nginx_pid" 2> /dev/null || true
nginx_pid=
grep -E '\[(alert|emerg|crit)\]' "$work/error.log" && fail "nginx complained"

dpkg -L "$package" > "$work/installed"
verify=$(dpkg --verify "$package")
[ -z "$verify" ] || fail "dpkg --verify: $verify"

# Purged, nothing is left, the link in modules-enabled included.
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "$package" > /dev/null
dpkg-query -W "$package" > /dev/null 2>&1 && fail "dpkg still knows the package after purge"
while read -r path; do
  [ -d "$path" ] && [ ! -L "$path" ] && continue
  [ -e "$path" ] || [ -L "$path" ] && fail "left after purge: $path"
done < "$work/installed"
for link in "$enabled" "$enabled.removed"; do
  [ -e "$link" ] || [ -L "$link" ] && fail "left after purge: $link"
done

if [ "$failures" -eq 0 ]; then echo "$package: all checks passed"; else exit 1; fi
