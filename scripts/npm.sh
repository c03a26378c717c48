#!/usr/bin/env bash
# Builds the npm package brezlin: the library compiled to WebAssembly with
# Emscripten, as for the page (scripts/web.sh), with npm/'s wrapper around it;
# leaves the tarball `npm pack` makes in build/npm/ (brezlin-VERSION.tgz).
# usage: scripts/npm.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh web
command -v npm > /dev/null || {
  echo "npm is missing: install Node.js 20 or later with npm" >&2
  exit 1
}

out=build/npm
work=build/npm-work
mkdir -p "$work"
gumbo="$work/gumbo"
scripts/gumbo_sources.sh "$gumbo"

# Emscripten's linker runs on Node.js and needs Debian's packaged modules.
export NODE_PATH=/usr/share/nodejs
emcmake cmake -S npm -B "$work/cmake" -G Ninja -DGUMBO_SOURCE_DIR="$PWD/$gumbo/src" \
  -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/cmake" -j2

# The package's version is the program's, in npm's three parts.
version=$(sed -n 's/^project(Brezlin VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
package="$work/package"
rm -rf "$package"
mkdir -p "$package/licenses"
cp -r npm/package.json npm/README.md npm/bin npm/lib npm/types "$package/"
cp "$work/cmake/brezlin-wasm.cjs" "$package/lib/"
cp "$work/cmake/brezlin-wasm.wasm" "$package/lib/"
cp "$gumbo/COPYING" "$package/licenses/gumbo.txt"
node -e 'const fs = require("fs"); const file = process.argv[1];
  const json = JSON.parse(fs.readFileSync(file)); json.version = process.argv[2];
  fs.writeFileSync(file, JSON.stringify(json, null, 2) + "\n")' "$package/package.json" "$version"

mkdir -p "$out"
rm -f "$out"/brezlin-*.tgz
tarball=$(npm pack --silent --pack-destination "$out" "./$package")
echo "The package is $out/$tarball"
