#!/usr/bin/env bash
# protect on a few hundred real pages (Sphinx HTML from Debian's Python
# documentation) against gumbo's own parse of the same pages, measured in the
# same run; prints the ratio, which should stay at most 1.25.
# Usage: protect_bench.sh PROTECT_BENCH [PAGES_FOLDER]
set -euo pipefail
bench=$1
pages=${2:-/usr/share/doc/python3.11/html}
if [ ! -d "$pages" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "No pages in $pages: install python3.11-doc (as root) or name a folder of pages" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3.11-doc
fi
json=$(mktemp)
trap 'rm -f "$json"' EXIT
BREZLIN_BENCH_PAGES=$pages "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=console --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
gumbo = runs["BM_GumboParse_median"]["real_time"]
for name, style in (("BM_Protect/0_median", "strong"), ("BM_Protect/1_median", "csp")):
    ratio = runs[name]["real_time"] / gumbo
    print(f"protect --style {style}: {ratio:.3f} x gumbo's parse ({runs[name]['real_time']:.1f} ms"
          f" against {gumbo:.1f} ms), {'ok' if ratio <= 1.25 else 'TOO SLOW'}")
PY
