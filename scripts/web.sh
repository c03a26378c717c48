#!/usr/bin/env bash
# Builds the page into build/web/: index.html and the files it loads, which
# can be opened from disk or published as they are on any static host.
# usage: scripts/web.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh web
command -v npm > /dev/null || {
  echo "npm is missing: install Node.js 20 or later with npm" >&2
  exit 1
}

out=build/web
work=build/web-work
mkdir -p "$work"

gumbo="$work/gumbo"
scripts/gumbo_sources.sh "$gumbo"

# Emscripten's linker runs on Node.js and needs Debian's packaged modules.
export NODE_PATH=/usr/share/nodejs
emcmake cmake -S web -B "$work/cmake" -G Ninja -DGUMBO_SOURCE_DIR="$PWD/$gumbo/src" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/cmake"

rm -rf "$out.new"
mkdir -p "$out.new/licenses"
cp web/index.html web/style.css web/app.js "$work/cmake/brezlin-snippet.js" \
  "$work/cmake/brezlin-pages.js" "$out.new/"
cp resources/icons/brezlin-32.png "$out.new/icon.png"
cp "$gumbo/COPYING" "$out.new/licenses/gumbo.txt"
# The script (and stylesheet, once there is one) that the csp preview loads,
# written by the module itself, so they are the generator's bytes.
node web/write_page_files.mjs "$out.new"
rm -rf "$out"
mv "$out.new" "$out"
echo "The page is in $out/index.html"
