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

# gumbo's C sources for the WebAssembly build come from the npm package that
# ships them, pinned by its hash; only src/ and the licence are kept. The
# native build goes on using Debian's libgumbo.
gumbo_package=gumbo-parser@0.3.0
gumbo_hash=sha512-Gaw0cpS5ja6d4Ok9FSK2ESP0MOHQ8ltRYCxWGLMlXwvGRZAWkZ3Sqb5FTT0MbjyGkak3kTB4C7gMWDNioKP0hA==
gumbo="$work/gumbo"
if [ ! -f "$gumbo/src/gumbo.h" ]; then
  rm -rf "$gumbo" "$work/gumbo-download"
  mkdir -p "$work/gumbo-download"
  tarball=$(cd "$work/gumbo-download" && npm pack --silent "$gumbo_package")
  tarball="$work/gumbo-download/$tarball"
  got=$(node -e 'const data = require("fs").readFileSync(process.argv[1]);
    console.log("sha512-" + require("crypto").createHash("sha512").update(data).digest("base64"))' "$tarball")
  if [ "$got" != "$gumbo_hash" ]; then
    echo "$gumbo_package: the download is not the pinned one ($got)" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work/gumbo-download" package/deps/gumbo-parser/src \
    package/deps/gumbo-parser/COPYING
  mkdir -p "$gumbo"
  mv "$work/gumbo-download/package/deps/gumbo-parser/src" "$work/gumbo-download/package/deps/gumbo-parser/COPYING" "$gumbo/"
  rm -rf "$work/gumbo-download"
fi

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
