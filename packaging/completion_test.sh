#!/usr/bin/env bash
# What bash offers after brezlin-cli: its commands, then each command's
# options, style names and paths. Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/site"
touch "$work/index.html" "$work/notes.txt" "$work/photo.jpg"
cd "$work"

# Each case: the words typed so far, the last one being completed, then the
# offers expected, sorted.
cases=(
  "brezlin-cli |--help --version check protect script snippet stylesheet"
  "brezlin-cli sn|snippet"
  "brezlin-cli snippet --st|--style"
  "brezlin-cli snippet --style |classic csp reveal reveal-csp strong"
  "brezlin-cli snippet --style s|strong"
  "brezlin-cli snippet -|-- --json --label --style"
  "brezlin-cli snippet --json -|-- --label --style"
  "brezlin-cli snippet |"
  "brezlin-cli snippet -- -|"
  "brezlin-cli script |"
  "brezlin-cli script -|"
  "brezlin-cli --version |"
  "brezlin-cli protect --style |csp reveal reveal-csp strong"
  "brezlin-cli protect -|-- --dry-run --jobs --max-page-size --script-url --strict --style --stylesheet-url"
  "brezlin-cli protect --jobs |"
  "brezlin-cli check --max-page-size |"
  "brezlin-cli protect --script-url |"
  "brezlin-cli stylesheet |"
  "brezlin-cli protect --stylesheet-url |"
  "brezlin-cli protect |index.html site"
  "brezlin-cli protect --dry-run --style csp |index.html site"
  "brezlin-cli protect -- |index.html site"
  "brezlin-cli check -|-- --jobs --json --max-page-size --strict"
  "brezlin-cli check --style |"
  "brezlin-cli check |index.html notes.txt site"
  "brezlin-cli check site |index.html notes.txt site"
)

failures=0
for case in "${cases[@]}"; do
  line=${case%%|*} expected=${case#*|}
  actual=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    read -ra COMP_WORDS <<< "$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$2 COMP_POINT=${#2}
    _brezlin_cli brezlin-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' _ "$completion" "$line")
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: '$line' offers '$actual', expected '$expected'"
    failures=$((failures + 1))
  fi
done
if [ "$failures" -eq 0 ]; then echo "completion: ${#cases[@]} cases passed"; else exit 1; fi
