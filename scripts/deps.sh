#!/usr/bin/env bash
# Installs the Debian packages that building (run), packaging (package),
# testing (test), the benchmarks (bench), the Windows program (windows) or the
# page (web) need, only those that are missing.
# Needs root, as on a fresh Debian 12 machine.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
       libgumbo-dev scdoc
       zlib1g-dev libbrotli-dev)  # precompressed copies of pages (page.html.gz, .br)
package=("${build[@]}" dpkg-dev file
         apache2-dev  # libapache2-mod-brezlin; without it only brezlin is made
         nginx-dev)  # libnginx-mod-http-brezlin, likewise
# The native Windows program: MinGW's -posix compilers, python3 to turn the
# form into a dialog; wine with its own fonts, setxkbmap and icoutils to test it.
windows=(cmake ninja-build python3 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
         wine wine64 fonts-wine x11-xkb-utils icoutils)
test=("${package[@]}" libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
      chromium xvfb xauth openbox xdotool xclip x11-utils x11-apps imagemagick
      binutils-mingw-w64-x86-64 desktop-file-utils appstream time
      lintian man-db bash-completion
      libjs-highlight.js  # a highlighter that re-renders code before our script in tests/browser
      acl attr  # setfacl and setfattr for tests/fault_test.sh
      pre-commit)  # runs the brezlin-check hook in tests/npm
test+=("${windows[@]}")
# mod_brezlin (apxs and httpd's headers; the build leaves it out without
# them), and the httpd and PHP that tests/servers runs it in.
test+=(apache2-dev apache2 php-fpm libapache2-mod-php)
# The nginx module (nginx-dev: nginx's headers and configure with Debian's
# flags; the build leaves it out without it), and the nginx it is tested in.
test+=(nginx-dev nginx)
# wrk drives the modules' benchmarks, which the test set runs as a report.
test+=(wrk)
# The page in the browser (scripts/web.sh), also built and tested by the test set.
web=(cmake ninja-build pkg-config emscripten)
test+=("${web[@]}")
# Real pages for bench/check_vs_grep.sh.
bench=("${test[@]}" python3.11-doc)

case "${1:-}" in
  run) wanted=("${build[@]}") ;;
  package) wanted=("${package[@]}") ;;
  test) wanted=("${test[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  windows) wanted=("${windows[@]}") ;;
  web) wanted=("${web[@]}") ;;
  *) echo "usage: $0 run|package|test|bench|windows|web" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}. Run this command as root to install them." >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
# The tests start apache2, nginx and php-fpm themselves, on 127.0.0.1 in
# scratch folders: installing them must not start them as services (two of
# them would want port 80, and the second would fail its installation).
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
