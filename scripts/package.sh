#!/usr/bin/env bash
# Builds the Debian packages build/package/brezlin_<version>_<arch>.deb and,
# with apache2-dev installed, libapache2-mod-brezlin_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package

# The hardening flags the Debian archive builds its packages with.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"  # mod_brezlin.c
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS CFLAGS LDFLAGS

cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREZLIN_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build/package
# One of each package in the folder, so that brezlin_*.deb names it.
rm -f build/package/brezlin_*.deb build/package/libapache2-mod-brezlin_*.deb \
  build/package/libnginx-mod-http-brezlin_*.deb
cpack --config build/package/CPackConfig.cmake -B build/package
