#!/usr/bin/env bash
# The brezlin-check hook of .pre-commit-hooks.yaml, run by pre-commit from a
# clone of a repository that holds it, as a site's repository uses it: a
# commit adding a page with a plain address is stopped, with the address's
# place said; one adding the page protected goes through.
# usage: pre_commit_test.sh BREZLIN_CLI SOURCE_DIR
set -euo pipefail
cli=$(realpath "$1")
source_dir=$(realpath "$2")
command -v pre-commit > /dev/null || { echo "pre-commit is missing: scripts/deps.sh test installs it" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$(dirname "$cli"):$PATH" PRE_COMMIT_HOME="$work/cache" HOME="$work"
git config --global user.email test@example.org
git config --global user.name test
git config --global init.defaultBranch main

# The hooks' repository: the file as it is in the tree.
git init -q "$work/hooks"
cp "$source_dir/.pre-commit-hooks.yaml" "$work/hooks/"
git -C "$work/hooks" add .pre-commit-hooks.yaml
git -C "$work/hooks" commit -qm hooks
rev=$(git -C "$work/hooks" rev-parse HEAD)

git init -q "$work/site"
cd "$work/site"
cat > .pre-commit-config.yaml <<CONFIG
repos:
  - repo: $work/hooks
    rev: $rev
    hooks:
      - id: brezlin-check
CONFIG
git add .pre-commit-config.yaml
git commit -qm config
pre-commit install > /dev/null

mkdir -p public
printf '<!doctype html>\n<title>Contact</title>\n<p>Write to anna@example.org</p>\n' > public/contact.html
echo 'Nothing here.' > notes.txt
git add public/contact.html notes.txt
if git commit -qm 'a plain address' > "$work/out" 2>&1; then
  echo "FAIL a page with a plain address was committed" >&2
  exit 1
fi
grep -q 'public/contact.html:3:13: anna@example.org (found by: raw' "$work/out" || {
  echo "FAIL the hook did not name the address's place:" >&2
  cat "$work/out" >&2
  exit 1
}
echo "ok   a commit adding a page with a plain address is stopped, the place named"

"$cli" protect public > /dev/null 2>&1
git add public/contact.html
git commit -qm 'the address protected' > "$work/out" 2>&1 || {
  echo "FAIL the protected page was not committed:" >&2
  cat "$work/out" >&2
  exit 1
}
echo "ok   a commit adding the protected page goes through"
echo "2 passed, 0 failed"
