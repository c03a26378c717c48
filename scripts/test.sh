#!/usr/bin/env bash
# Builds everything and runs every test: once as built, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
# The browser and harvester tests' own packages, pinned in their lock files.
command -v npm > /dev/null || {
  echo "npm is missing: install Node.js 20 or later with npm" >&2
  exit 1
}
for folder in tests/browser tests/harvesters tests/npm; do
  npm ci --prefix "$folder" --no-audit --no-fund --loglevel=error
done

# Pages of documentation packages nobody here wrote, for the page readers'
# comparison (fetched once, unpacked without installing).
scripts/doc_pages.sh build/doc-pages > /dev/null
# The npm package, which tests/npm installs from build/npm/.
scripts/npm.sh
cmake -S . -B build/test -G Ninja -DBREZLIN_BUILD_BENCHMARKS=ON -DBREZLIN_DOC_PAGES="$PWD/build/doc-pages"
cmake --build build/test
ctest --test-dir build/test --output-on-failure
# The server modules' benchmarks, short and as a report: on a shared machine
# a rate is no pass or fail, but the benchmarks must keep running.
python3 bench/apache_bench.py build/test/cli/brezlin-cli build/test/servers/apache/mod_brezlin.so \
  --duration 2 --rounds 1 --report-only
python3 bench/nginx_bench.py build/test/cli/brezlin-cli \
  build/test/servers/nginx/ngx_http_brezlin_module.so 2 --report-only

# The native Windows program, cross-built with MinGW and driven under wine.
scripts/windows.sh
tests/wine_test.sh build/windows build/test/cli/brezlin-cli

# The page in the browser: built with Emscripten, then checked in Chromium
# against the brezlin-cli just built (screenshots in build/web-test/).
scripts/web.sh
node tests/web/page.mjs build/test/cli/brezlin-cli build/web tests/fixtures build/web-test

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREZLIN_SANITIZE=ON
cmake --build build/asan
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" ctest --test-dir build/asan --output-on-failure

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBREZLIN_BUILD_APP=OFF \
  -DBREZLIN_BUILD_TESTS=OFF -DBREZLIN_BUILD_FUZZERS=ON
cmake --build build/fuzz
ctest --test-dir build/fuzz --output-on-failure

# The Debian package: built, checked, installed, run and purged again.
packaging/package_test.sh
