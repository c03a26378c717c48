#!/usr/bin/env bash
# The Debian package passes lintian, holds what it should with Debian's modes,
# depends on what the programs link, installs with apt-get, works installed,
# and leaves nothing behind when purged; so do the server modules' packages
# built beside it (apache2/package_test.sh, nginx/package_test.sh). Needs
# root and apt-get; ends with the packages removed.
# Usage: package_test.sh [DEB [MODULE_DEB]] (without DEB, builds them first)
set -euo pipefail
if [ $# -eq 0 ]; then
  "$(dirname "$0")/../scripts/package.sh"
  built=$(dirname "$0")/../build/package
  set -- "$built"/brezlin_*.deb
  module_deb=$(find "$built" -maxdepth 1 -name 'libapache2-mod-brezlin_*.deb' | head -1)
else
  module_deb=${2:-}
fi
deb=$(realpath "$1")
app_id=org.brezlin.Brezlin
work=$(mktemp -d)
cleanup() {
  if dpkg-query -W brezlin > /dev/null 2>&1; then
    apt-get remove --purge -y -qq brezlin > /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# lintian: no errors; what it still warns about is shown.
lintian --fail-on error "$deb" 2> /dev/null || fail "lintian reports errors"

# Contents: exactly these files, owned by root, with Debian's modes.
expected_files=$(sort <<FILES
./usr/bin/brezlin
./usr/bin/brezlin-cli
./usr/share/applications/$app_id.desktop
./usr/share/metainfo/$app_id.metainfo.xml
./usr/share/icons/hicolor/scalable/apps/$app_id.svg
./usr/share/icons/hicolor/32x32/apps/$app_id.png
./usr/share/icons/hicolor/64x64/apps/$app_id.png
./usr/share/icons/hicolor/128x128/apps/$app_id.png
./usr/share/icons/hicolor/256x256/apps/$app_id.png
./usr/share/man/man1/brezlin.1.gz
./usr/share/man/man1/brezlin-cli.1.gz
./usr/share/bash-completion/completions/brezlin-cli
./usr/share/doc/brezlin/copyright
./usr/share/doc/brezlin/changelog.gz
FILES
)
dpkg-deb -c "$deb" > "$work/contents"
diff <(echo "$expected_files") <(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort) ||
  fail "the package holds other files than expected"
awk '$2 != "root/root" ||
     ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
     ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
     ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--")' "$work/contents" > "$work/bad-modes"
[ -s "$work/bad-modes" ] && fail "wrong owner or mode: $(cat "$work/bad-modes")"

# Control fields: Depends computed by dpkg-shlibdeps, with versions.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libqt6widgets6; do
  grep -Eq "(^|, )${library//+/\\+} \(>= [^)]+\)(,|$)" <<< "$depends" || fail "Depends lacks $library: $depends"
done
for field in Section Priority Homepage; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field"
done
maintainer=$(dpkg-deb -f "$deb" Maintainer) homepage=$(dpkg-deb -f "$deb" Homepage)
grep -Eq '^[^<>]+ <[^@ ]+@[^ ]+>$' <<< "$maintainer" || fail "Maintainer is not NAME <EMAIL>: $maintainer"
# Built here, the package names the maker the build was configured with.
cache=$(dirname "$deb")/CMakeCache.txt
if [ -f "$cache" ]; then
  setting() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
  [ "$maintainer" = "$(setting BREZLIN_MAKER_NAME) <$(setting BREZLIN_MAKER_EMAIL)>" ] ||
    fail "Maintainer is not the maker's setting: $maintainer"
  [ "$homepage" = "$(setting BREZLIN_MAKER_WEBSITE)" ] || fail "Homepage is not the maker's setting: $homepage"
fi
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 2 ] || fail "Description has no paragraph"
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "brezlin_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "file name $(basename "$deb") does not follow brezlin_VERSION_ARCH.deb"

# Installed, the programs run.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$work/apt.log" ||
  { cat "$work/apt.log"; fail "apt-get cannot install the package"; exit 1; }
[ "$(/usr/bin/brezlin-cli --version)" = "brezlin-cli $version" ] || fail "brezlin-cli --version is not $version"
# The classic snippet keeps the original's CRLF line ends.
expected_snippet=$(printf '%s\r\n' '<p><script language="JavaScript"><!--' "var malpa='@';" \
  "var kropa='.';" "var m1='mai';" "var m2='lto:';" \
  "document.write('<a href=\"'+m1+m2+'a'+malpa+'b'+kropa+'c\">&#97;&#64;&#98;&#46;&#99;</a>');"
  printf '%s' '// --></script></p>')
[ "$(/usr/bin/brezlin-cli snippet a@b.c)" = "$expected_snippet" ] || fail "brezlin-cli snippet a@b.c is not the classic snippet"
status=0
message=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb /usr/bin/brezlin 2>&1 > /dev/null) || status=$?
[ "$status" = 1 ] && grep -q '^brezlin: cannot start: ' <<< "$message" ||
  fail "brezlin without a display: exit status $status, message: $message"
desktop-file-validate "/usr/share/applications/$app_id.desktop" || fail "installed desktop entry does not validate"
bash -c 'source /usr/share/bash-completion/bash_completion
         __load_completion brezlin-cli && complete -p brezlin-cli' > /dev/null 2>&1 ||
  fail "bash-completion does not load the completion for brezlin-cli"

# Man pages: dpkg installed them, and man reads them. Images that exclude
# /usr/share/man from dpkg (path-exclude in /etc/dpkg/dpkg.cfg.d) drop the
# files while dpkg still lists them; then the pages are read from the package.
dpkg -L brezlin > "$work/installed"
man_dir=/usr/share/man/man1
if [ ! -e "$man_dir/brezlin-cli.1.gz" ] &&
  grep -qs '^path-exclude=/usr/share/man/' /etc/dpkg/dpkg.cfg.d/*; then
  echo "note: dpkg excludes /usr/share/man here; reading the man pages from the package"
  dpkg-deb -x "$deb" "$work/root"
  man_dir=$work/root/usr/share/man/man1
elif man -w brezlin-cli > /dev/null 2>&1; then
  man -P cat brezlin-cli > /dev/null 2>&1 || fail "man brezlin-cli fails"
else
  fail "man does not find brezlin-cli"
fi
for page in brezlin brezlin-cli; do
  grep -qx "/usr/share/man/man1/$page.1.gz" "$work/installed" || fail "dpkg does not list $page.1.gz"
  text=$(MANWIDTH=80 man -P cat -l "$man_dir/$page.1.gz" 2> "$work/man-errors") ||
    { fail "man cannot read $page(1)"; continue; }
  [ -s "$work/man-errors" ] && fail "$page(1) warnings: $(cat "$work/man-errors")"
  for heading in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' 'SEE ALSO'; do
    grep -qx "$heading" <<< "$text" || fail "$page(1) has no $heading"
  done
done
text=$(MANWIDTH=80 man -P cat -l "$man_dir/brezlin-cli.1.gz")
for word in snippet script protect check --style --json --script-url --dry-run classic strong csp \
  data-brezlin-skip 'brezlin:off' EXAMPLES FILES STYLES; do
  grep -qF -- "$word" <<< "$text" || fail "brezlin-cli(1) does not mention $word"
done

# The installed files are what the package's md5sums say (taken after
# stripping), apart from man pages dpkg was told to leave out.
verify=$(dpkg --verify brezlin)
[ "$man_dir" = /usr/share/man/man1 ] || verify=$(grep -v '^missing  *[^ ]* /usr/share/man/' <<< "$verify" || true)
[ -z "$verify" ] || fail "dpkg --verify: $verify"

# The httpd module, checked against the installed brezlin-cli.
if [ -n "$module_deb" ]; then
  "$(dirname "$0")/apache2/package_test.sh" "$module_deb" || fail "libapache2-mod-brezlin"
else
  echo "note: no libapache2-mod-brezlin to test (it is built with apache2-dev installed)"
fi

# Purged, nothing of it is left.
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq brezlin > /dev/null
dpkg-query -W brezlin > /dev/null 2>&1 && fail "dpkg still knows the package after purge"
while read -r path; do
  [ -d "$path" ] && [ ! -L "$path" ] && continue
  [ -e "$path" ] || [ -L "$path" ] && fail "left after purge: $path"
done < "$work/installed"
[ -e /usr/share/doc/brezlin ] && fail "left after purge: /usr/share/doc/brezlin"

# The nginx module's package, when the build made one beside this one.
for nginx_deb in "$(dirname "$deb")"/libnginx-mod-http-brezlin_*.deb; do
  [ -e "$nginx_deb" ] || continue
  "$(dirname "$0")/nginx/package_test.sh" "$nginx_deb" || fail "libnginx-mod-http-brezlin"
done

if [ "$failures" -eq 0 ]; then echo "package: all checks passed"; else exit 1; fi
