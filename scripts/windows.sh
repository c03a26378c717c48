#!/usr/bin/env bash
# Cross-builds the native Windows program with MinGW: build/windows/brezlin.exe
# (and the probe its wine test reads the window with).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh windows
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBREZLIN_BUILD_WIN32_APP=ON -DBREZLIN_BUILD_APP=OFF
cmake --build build/windows
