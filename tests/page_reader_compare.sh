#!/bin/sh
# protect --dry-run (strong and csp) and check print the same, byte for byte,
# and exit alike, whether pages are read by gumbo's tree alone
# (BREZLIN_PAGE_READER=tree) or by the fast reader where it is sure (auto).
# With BREZLIN_PAGE_READER=fast a page the fast reader is unsure of is left
# alone whole. Usage: page_reader_compare.sh BREZLIN_CLI FOLDER...
set -u
cli=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
run() {  # reader name command...
  reader=$1
  name=$2
  shift 2
  BREZLIN_PAGE_READER=$reader "$cli" "$@" >"$work/$name.$reader" 2>&1
  echo "exit $?" >>"$work/$name.$reader"
}
for folder in "$@"; do
  for style in strong csp; do
    for reader in tree auto; do run "$reader" protect-$style protect --dry-run --style "$style" "$folder"; done
    cmp -s "$work/protect-$style.tree" "$work/protect-$style.auto" || {
      echo "protect --style $style differs on $folder:"
      diff "$work/protect-$style.tree" "$work/protect-$style.auto" | head -20
      failed=1
    }
  done
  for reader in tree auto; do run "$reader" check check "$folder"; done
  cmp -s "$work/check.tree" "$work/check.auto" || {
    echo "check differs on $folder:"
    diff "$work/check.tree" "$work/check.auto" | head -20
    failed=1
  }
done
# A page only the tree builder reads right: under "fast" it is left as it is
# and its address is listed.
printf '<!doctype html><table>anna@example.org<tr><td>x</td></tr></table>\n' >"$work/page.html"
cp "$work/page.html" "$work/before.html"
BREZLIN_PAGE_READER=fast "$cli" protect "$work/page.html" >"$work/fast.out" 2>&1
if ! cmp -s "$work/page.html" "$work/before.html" ||
  ! grep -q 'anna@example.org left alone: structure the browser repairs' "$work/fast.out"; then
  echo "BREZLIN_PAGE_READER=fast changed or did not list an unsure page:"
  cat "$work/fast.out"
  failed=1
fi
exit $failed
