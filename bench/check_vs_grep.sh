#!/usr/bin/env bash
# Time of `brezlin-cli check` over a tree of real pages against grep's search
# for addresses over the same tree, measured in the same run: the median of
# RUNS runs each, with the files in the page cache. Fails when check takes more
# than LIMIT times as long. Usage: check_vs_grep.sh BREZLIN_CLI [TREE] [RUNS] [LIMIT]
# The default tree is Python's documentation (scripts/deps.sh bench installs it).
set -euo pipefail
cli=$1 tree=${2:-/usr/share/doc/python3.11/html} runs=${3:-5} limit=${4:-3}
[ -d "$tree" ] || { echo "no tree at $tree: run scripts/deps.sh bench" >&2; exit 2; }

pattern='[[:alnum:]._%+-]+@[[:alnum:].-]+\.[[:alpha:]]{2,}'
# grep stops at its first match when it writes to /dev/null: a file it is.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run_grep() { LC_ALL=C.UTF-8 grep -rEo "$pattern" "$tree" > "$out" || true; }
run_check() {  # 1: addresses found; 3: links out of the tree not read
  local status=0
  "$cli" check "$tree" > /dev/null || status=$?
  [ "$status" -le 1 ] || [ "$status" -eq 3 ]
}

# Milliseconds of one run of $1.
milliseconds() {
  local start end
  start=$(date +%s%N)
  "$1"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

run_grep
run_check  # both once, so the page cache holds the tree
grep_times=() check_times=()
for _ in $(seq "$runs"); do
  grep_times+=("$(milliseconds run_grep)")
  check_times+=("$(milliseconds run_check)")
done
grep_ms=$(printf '%s\n' "${grep_times[@]}" | median)
check_ms=$(printf '%s\n' "${check_times[@]}" | median)

files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $tree ($files files, $((bytes / 1000000)) MB)"
echo "grep -rEo: ${grep_ms} ms (runs: ${grep_times[*]})"
echo "check:     ${check_ms} ms (runs: ${check_times[*]})"
awk -v c="$check_ms" -v g="$grep_ms" -v l="$limit" 'BEGIN {
  ratio = c / (g > 0 ? g : 1)
  printf "ratio check/grep: %.2f (limit %s)\n", ratio, l
  exit ratio > l
}'
