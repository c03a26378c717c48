#!/usr/bin/env bash
# libapache2-mod-brezlin passes lintian, holds the module and its two
# configuration files (marked as conffiles) with Debian's modes, depends on
# the module ABI of Debian's apache2 and on what the module links, installs
# with apt-get without enabling itself, and once `a2enmod brezlin` has
# enabled it, Debian's apache2 started from /etc/apache2 protects a page with
# the same bytes the installed brezlin-cli writes. Removed, it disables
# itself; purged, it leaves nothing behind. httpd runs in the foreground on a
# free port of 127.0.0.1 with its pid file, logs and pages in a scratch
# folder, never as the system's service.
# Needs root, apt-get, apache2 and the brezlin package installed (for
# brezlin-cli). Usage: package_test.sh MODULE_DEB
set -euo pipefail
deb=$(realpath "$1")
package=libapache2-mod-brezlin
module=/usr/lib/apache2/modules/mod_brezlin.so
available=/etc/apache2/mods-available
work=$(mktemp -d)
httpd_pid=
stop_httpd() {
  if [ -n "$httpd_pid" ]; then
    kill -TERM "$httpd_pid" 2> /dev/null || true
    wait "$httpd_pid" 2> /dev/null || true
    httpd_pid=
  fi
}
cleanup() {
  stop_httpd
  if dpkg-query -W "$package" > /dev/null 2>&1; then
    apt-get remove --purge -y -qq "$package" > /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $package: $*"; failures=$((failures + 1)); }

for tool in /usr/sbin/apache2 /usr/sbin/a2enmod /usr/bin/brezlin-cli curl; do
  command -v "$tool" > /dev/null || { echo "FAIL: $package: $tool is not installed"; exit 1; }
done

# lintian: no errors and no warnings.
lintian --fail-on error,warning "$deb" 2> /dev/null || fail "lintian reports errors or warnings"

# Contents: exactly these files, owned by root, with Debian's modes.
expected_files=$(sort << FILES
.$module
.$available/brezlin.load
.$available/brezlin.conf
./usr/share/doc/$package/copyright
./usr/share/doc/$package/changelog.gz
FILES
)
dpkg-deb -c "$deb" > "$work/contents"
diff <(echo "$expected_files") <(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort) ||
  fail "the package holds other files than expected"
awk '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
     ($1 ~ /^-/ && $1 != "-rw-r--r--")' "$work/contents" > "$work/bad-modes"
[ -s "$work/bad-modes" ] && fail "wrong owner or mode: $(cat "$work/bad-modes")"

# Control: the configuration files are conffiles, so an admin's changes
# survive upgrades; the module ABI is one Debian's apache2-bin provides.
dpkg-deb -e "$deb" "$work/control"
diff <(printf '%s\n' "$available/brezlin.conf" "$available/brezlin.load") \
  <(sort "$work/control/conffiles") || fail "conffiles are not the two configuration files"
depends=$(dpkg-deb -f "$deb" Depends)
api=$(grep -Eo '(^|, )apache2-api-[0-9]+(,|$)' <<< "$depends" | tr -d ', ') ||
  fail "Depends names no apache2-api-NNNNNNNN: $depends"
provides=$(dpkg-query -W -f '${Provides}' apache2-bin)
[ -n "$api" ] && ! grep -Eq "(^|, )$api(,|$)" <<< "$provides" &&
  fail "Depends on $api, apache2-bin provides $provides"
for library in libc6 libstdc++6; do
  grep -Eq "(^|, )${library//+/\\+} \(>= [^)]+\)(,|$)" <<< "$depends" || fail "Depends lacks $library: $depends"
done
[ "$(dpkg-deb -f "$deb" Section)" = httpd ] || fail "Section is not httpd"
[ "$(dpkg-deb -f "$deb" Source)" = brezlin ] || fail "Source is not brezlin"
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "${package}_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "file name $(basename "$deb") does not follow ${package}_VERSION_ARCH.deb"

# Installed, it is there and not yet enabled: turning on a module is the
# admin's step.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$work/apt.log" ||
  { cat "$work/apt.log"; fail "apt-get cannot install the package"; exit 1; }
a2query -q -m brezlin && fail "installing enabled the module"
a2enmod -q brezlin > /dev/null || fail "a2enmod brezlin fails"
for file in brezlin.load brezlin.conf; do
  [ "$(readlink -f "/etc/apache2/mods-enabled/$file")" = "$available/$file" ] ||
    fail "a2enmod did not link mods-enabled/$file"
done
dpkg --verify "$package" > "$work/verify" || true
[ -s "$work/verify" ] && fail "dpkg --verify: $(cat "$work/verify")"

# Debian's apache2 with the modules enabled in /etc/apache2, serving a
# scratch folder.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/site"
cat > "$work/site/index.html" << 'PAGE'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Contact</title></head>
<body><p>Write to <a href="mailto:heidi@example.org">heidi@example.org</a>.</p></body></html>
PAGE
chmod 755 "$work" "$work/site"
chmod 644 "$work/site/index.html"
user=
[ "$(id -u)" = 0 ] && user=$'User nobody\nGroup nogroup'
cat > "$work/httpd.conf" << CONF
Define APACHE_RUN_DIR $work
Define APACHE_LOCK_DIR $work
Define APACHE_LOG_DIR $work
Listen 127.0.0.1:$port
ServerName 127.0.0.1
PidFile $work/httpd.pid
ErrorLog $work/error.log
DefaultRuntimeDir $work
Mutex file:$work default
$user
IncludeOptional mods-enabled/*.load
IncludeOptional mods-enabled/*.conf
DocumentRoot $work/site
<Directory $work/site>
  Require all granted
</Directory>
<IfModule brezlin_module>
  BrezlinProtect On
</IfModule>
CONF
httpd=(/usr/sbin/apache2 -d /etc/apache2 -f "$work/httpd.conf")
"${httpd[@]}" -t -D DUMP_MODULES > "$work/modules" 2>&1 || fail "apache2 -t: $(cat "$work/modules")"
grep -q '^ *brezlin_module ' "$work/modules" || fail "the enabled configuration does not load brezlin_module"
# A session of its own: httpd signals its whole process group when it stops.
setsid "${httpd[@]}" -D FOREGROUND &
httpd_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
url=http://127.0.0.1:$port
if curl -sf -o "$work/page" "$url/index.html"; then
  brezlin-cli protect - < "$work/site/index.html" > "$work/wanted"
  cmp -s "$work/page" "$work/wanted" ||
    fail "the served page is not what brezlin-cli protect writes: $(diff "$work/wanted" "$work/page" | head -5)"
  grep -q 'heidi@example.org' "$work/page" && fail "the served page hands out the address"
  brezlin-cli check - < "$work/page" > /dev/null || fail "brezlin-cli check finds the address on the served page"
else
  fail "apache2 does not serve $url/index.html: $(tail -5 "$work/error.log" 2> /dev/null)"
fi
# The module serves the csp styles' script itself.
curl -sf -o "$work/script" "$url/brezlin.js" && cmp -s "$work/script" <(brezlin-cli script) ||
  fail "$url/brezlin.js is not brezlin-cli script"
stop_httpd
grep -E '\[core:(error|crit|alert|emerg)\]|Segmentation' "$work/error.log" && fail "apache2 logged errors"

# Removed, the module is disabled (apache2 would not start with an enabled
# brezlin.load naming a module that is gone) and the admin's conffiles stay.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$package" > /dev/null
for file in brezlin.load brezlin.conf; do
  [ -e "/etc/apache2/mods-enabled/$file" ] || [ -L "/etc/apache2/mods-enabled/$file" ] &&
    fail "mods-enabled/$file is left after remove"
  [ -e "$available/$file" ] || fail "the conffile $file went with remove"
done
"${httpd[@]}" -t > "$work/syntax" 2>&1 || fail "apache2 -t after remove: $(cat "$work/syntax")"

# Purged, nothing of it is left, nor a2enmod's record of it.
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "$package" > /dev/null
dpkg-query -W "$package" > /dev/null 2>&1 && fail "dpkg still knows the package after purge"
for path in "$module" "$available/brezlin.load" "$available/brezlin.conf" "/usr/share/doc/$package"; do
  [ -e "$path" ] && fail "left after purge: $path"
done
ls /var/lib/apache2/module/*/brezlin 2> /dev/null && fail "a2enmod's record of brezlin is left after purge"

if [ "$failures" -eq 0 ]; then echo "$package: all checks passed"; else exit 1; fi
