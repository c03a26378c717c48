#!/usr/bin/env bash
# protect under faults and hostile sites, each case built in a fresh folder:
# links into and out of the site, a page saved or deleted while it is being
# protected, what a page was (owner, mode bits, ACL, extended attributes,
# hard links), a full disk, SIGINT and SIGTERM at known moments, long names
# and a bind mount of a folder inside itself. Needs a build with tests (for
# the BREZLIN_TEST_PAUSE hook), and root for the owner, tmpfs and bind mount
# cases, which are SKIPPED otherwise; the unprivileged cases run as nobody.
# Usage: fault_test.sh BREZLIN_CLI
set -uo pipefail
cli=$(realpath "$1")
work=$(mktemp -d)
chmod 755 "$work"  # nobody reaches its own folder inside
mounts=()
cleanup() {
  for mount in "${mounts[@]}"; do umount "$mount" 2> /dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# Background jobs get their own process group and keep SIGINT, as in a terminal.
set -m

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect() {  # WHAT ACTUAL EXPECTED
  [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"
}
expect_grep() {  # WHAT PATTERN FILE
  grep -qF -- "$2" "$3" || fail "$1: no '$2' in: $(cat "$3")"
}
no_temporary_files() {  # WHAT FOLDER
  local left
  left=$(find "$2" -name '.*' -type f)
  [ -z "$left" ] || fail "$1: temporary files left: $left"
}
is_root() { [ "$(id -u)" -eq 0 ]; }

page='<!doctype html><title>t</title><p>Write to anna@example.org.</p>'
protected=$(printf '%s' "$page" | "$cli" protect -)

# A fresh folder NAME/site with index.html, for one case.
new_site() {
  case_dir="$work/$1"
  site="$case_dir/site"
  mkdir -p "$site"
  printf '%s' "$page" > "$site/index.html"
}

# Runs protect with ARGS in the background and returns once it waits at POINT
# (see PauseForTests()); `resume` lets it go on.
hook="$work/hook"
mkdir "$hook"
wait_for_pause() {
  for _ in $(seq 600); do
    [ -e "$hook/paused" ] && return
    sleep 0.05
  done
  fail "protect never paused"
}
start_paused_as() {  # COMMAND POINT ARGS...
  local command=$1 point=$2
  shift 2
  rm -f "$hook/paused" "$hook/go"
  BREZLIN_TEST_PAUSE="$point:$hook" "$cli" "$command" "$@" > "$work/out" 2> "$work/err" &
  pid=$!
  wait_for_pause
}
start_paused() { start_paused_as protect "$@"; }  # POINT ARGS...
pause_again() {  # lets one page go on, and returns once another waits
  rm "$hook/paused"
  touch "$hook/go"
  wait_for_pause
}
resume() {
  touch "$hook/go"
  # Quiet: the shell would announce a job that a signal ended.
  { wait "$pid"; } 2> /dev/null
  status=$?
}
stop_with() {  # SIGNAL: sends it while protect waits
  kill -"$1" "$pid"
  { wait "$pid"; } 2> /dev/null
  status=$?
}

# --- Links: followed only into the folders given; our own files never through one.
new_site links
mkdir "$case_dir/outside"
printf '%s' "$page" > "$case_dir/outside/config.html"
printf 'secret=1\n' > "$case_dir/outside/settings.conf"
ln -s ../outside/config.html "$site/evil.html"
ln -s ../outside "$site/more"
ln -s ../outside/settings.conf "$site/brezlin.js"
ln -s index.html "$site/alias.html"
"$cli" protect --style csp "$site" > "$work/out" 2> "$work/err"
expect "links: exit status" $? 1
expect_grep "links: page link out" "$site/evil.html: symbolic link to outside the folders given, not followed" "$work/err"
expect_grep "links: folder link out" "$site/more: symbolic link to outside the folders given, not followed" "$work/err"
expect_grep "links: script link" "$site/brezlin.js: is a symbolic link: not written" "$work/err"
expect "links: outside page" "$(cat "$case_dir/outside/config.html")" "$page"
expect "links: outside file" "$(cat "$case_dir/outside/settings.conf")" "secret=1"
[ -L "$site/brezlin.js" ] || fail "links: brezlin.js is no longer a link"
[ -L "$site/alias.html" ] || fail "links: alias.html is no longer a link"
# A page that would ask for a script protect may not write stays as it is.
expect_grep "links: page left" ".html: would ask for $site/brezlin.js, which protect may not write" "$work/err"
expect "links: the page inside" "$(cat "$site/index.html")" "$page"
"$cli" protect "$site/index.html" 2> /dev/null
grep -q 'anna@example.org' "$site/index.html" && fail "links: the page inside was not protected"
# A page named on the command line is the user's choice, link or not.
"$cli" protect "$site/evil.html" 2> "$work/err"
expect "links: named link exit status" $? 0
[ -L "$site/evil.html" ] || fail "links: the named link is no longer a link"
expect "links: named link's page" "$(cat "$case_dir/outside/config.html")" "$protected"
# The link to a page inside and the page itself are one file: listed once.
new_site once
ln -s index.html "$site/alias.html"
expect "links: one file, one listing" "$("$cli" protect --dry-run "$site" 2> /dev/null | wc -l)" 1
# Anything but a regular file where our script goes is not written either.
new_site fifo-script
mkfifo "$site/brezlin.js"
"$cli" protect --style csp "$site" 2> "$work/err"
expect "script fifo: exit status" $? 1
expect_grep "script fifo: message" "$site/brezlin.js: not a regular file: not written" "$work/err"
expect "script fifo: the page" "$(cat "$site/index.html")" "$page"
[ -p "$site/brezlin.js" ] || fail "script fifo: no longer a FIFO"

# --- A page or a folder swapped for a link to outside between the walk and the open.
swaps=(  # what ^ how, with the outside folder at $outside
  "page^rm \"\$target\" && ln -s \"\$outside/notes.txt\" \"\$target\""
  "page, relative link^rm \"\$target\" && ln -s ../outside/notes.txt \"\$target\""
  "folder^mv \"\$site/sub\" \"\$case_dir/moved\" && ln -s \"\$outside\" \"\$site/sub\""
)
for swap in "${swaps[@]}"; do
  IFS='^' read -r name command <<< "$swap"
  for tool in protect check; do
    new_site "swap-$tool-${name//[ ,]/-}"
    outside="$case_dir/outside"
    mkdir "$outside"
    printf '%s' "$page" > "$outside/notes.txt"
    printf '%s' "$page" > "$outside/page.html"
    target="$site/index.html"
    if [ "$name" == folder ]; then
      rm "$target"
      mkdir "$site/sub"
      target="$site/sub/page.html"
      printf '%s' "$page" > "$target"
    fi
    start_paused_as "$tool" listed "$site"
    eval "$command"
    resume
    expect "swapped $name, $tool: exit status" "$status" "$([ "$tool" == check ] && echo 3 || echo 1)"
    expect_grep "swapped $name, $tool: message" "$target: symbolic link to outside the folders given, not followed" "$work/err"
    grep -qF anna@example.org "$work/out" && fail "swapped $name, $tool: read the outside file"
    expect "swapped $name, $tool: outside file" "$(cat "$outside/notes.txt")" "$page"
    expect "swapped $name, $tool: outside page" "$(cat "$outside/page.html")" "$page"
  done
done

# --- A page below a path longer than PATH_MAX is protected and checked, not skipped.
new_site deep
rm "$site/index.html"
segment=$(printf 'd%.0s' $(seq 200))
deep_site() {  # COMMAND...: runs it in the deepest folder, made a folder at a time
  (
    cd "$site" || exit 1
    for _ in $(seq 22); do
      [ -d "$segment" ] || mkdir "$segment"
      cd "$segment" 2> /dev/null || exit 1
    done
    "$@"
  )
}
deep_site sh -c 'printf "%s" "$1" > deep.html' - "$page" || fail "deep path: could not be made"
deep=$site
for _ in $(seq 22); do deep="$deep/$segment"; done
"$cli" check "$site" > "$work/out" 2> "$work/err"
expect "deep path: check before" $? 1
expect_grep "deep path: check finds it" "$deep/deep.html:1:44: anna@example.org" "$work/out"
"$cli" protect "$site" > "$work/out" 2> "$work/err"
expect "deep path: protect exit status" $? 0
expect "deep path: page" "$(deep_site cat deep.html)" "$protected"
"$cli" check "$site" > "$work/out" 2> "$work/err"
expect "deep path: check after" $? 0

# --- Someone else's write between our read and our rename wins.
concurrent_edits=(  # what ^ how ^ the page then
  "saved by renaming^printf 'edited' > \"\$site/new\" && mv \"\$site/new\" \"\$site/index.html\"^edited"
  "written in place^printf 'edited' > \"\$site/index.html\"^edited"
  "same size in place^printf 'E' | dd of=\"\$site/index.html\" conv=notrunc status=none^E${page:1}"
  "deleted^rm \"\$site/index.html\"^(deleted)"
)
for point in read written; do
  for edit in "${concurrent_edits[@]}"; do
    IFS='^' read -r name command expected <<< "$edit"
    new_site "edit-$point-${name// /-}"
    start_paused "$point" "$site"
    sleep 0.05  # past the clock tick of the file's times
    eval "$command"
    resume
    expect "$name at $point: exit status" "$status" 1
    expect_grep "$name at $point: message" "$site/index.html: changed while being protected" "$work/err"
    if [ -e "$site/index.html" ]; then
      expect "$name at $point: page" "$(cat "$site/index.html")" "$expected"
    else
      expect "$name at $point: page" "(deleted)" "$expected"
    fi
    no_temporary_files "$name at $point" "$site"
  done
done

# --- What the page was: owner, group, mode bits, ACL, extended attributes.
metadata() {  # FILE: all of it, one line each
  stat -c '%U:%G %a' "$1"
  getfacl --omit-header --absolute-names "$1"
  getfattr --dump --match=- --absolute-names "$1" | tail -n +2
}
keeps_metadata() {  # NAME [RUN-AS...]: builds the page as that user, with a stranger's group, and protects it
  local name=$1
  shift
  new_site "$name"
  if [ $# -gt 0 ]; then chown -R 65534:65534 "$case_dir"; fi
  "$@" bash -c '
    chmod 2640 "$1" && setfacl -m u:root:rw,g:root:r "$1" && setfattr -n user.origin -v by-hand "$1"
  ' - "$site/index.html" || fail "$name: could not set up the page"
  local before
  before=$(metadata "$site/index.html")
  "$@" "$cli" protect "$site" 2> "$work/err"
  expect "$name: exit status" $? 0
  expect "$name: page" "$(cat "$site/index.html")" "$protected"
  expect "$name: what it was" "$(metadata "$site/index.html")" "$before"
  if ! grep -q 'user:root:rw-' <<< "$before" || ! grep -q 'user.origin="by-hand"' <<< "$before" ||
    [[ $(stat -c %a "$site/index.html") != 2* ]]; then
    fail "$name: the setup lacks a part: $before"
  fi
}
if is_root; then
  new_site owner
  chown 65534:65534 "$site/index.html"
  chmod 4755 "$site/index.html"
  "$cli" protect "$site" 2> "$work/err"
  expect "owner: exit status" $? 0
  expect "owner: owner and mode" "$(stat -c '%u:%g %a' "$site/index.html")" "65534:65534 4755"
  keeps_metadata "metadata as root"
  keeps_metadata "metadata as nobody" setpriv --reuid=65534 --regid=65534 --clear-groups --
else
  echo "SKIPPED: owner kept (needs root)"
  keeps_metadata "metadata"
fi

# Someone else's page in a folder we may write: a new file would be ours
# (or lose the page's group), so it is left as it is and said.
if is_root; then
  not_ours=(  # what ^ owner:group mode of the page ^ what it says
    "not writable^0:0 644^not writable by you: left as it is"
    "writable through its group^0:65534 664^owned by another user: left as it is"
    "writable, group not ours^65534:0 644^its group is one you are not in: left as it is"
  )
  for case in "${not_ours[@]}"; do
    IFS='^' read -r name owner message <<< "$case"
    new_site "not-ours-${name//[ ,]/-}"
    chown 65534:65534 "$site"
    read -r ids mode <<< "$owner"
    chown "$ids" "$site/index.html"
    chmod "$mode" "$site/index.html"
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$cli" protect "$site" 2> "$work/err"
    expect "$name: exit status" $? 1
    expect_grep "$name: message" "$site/index.html: $message" "$work/err"
    expect "$name: page" "$(cat "$site/index.html")" "$page"
    expect "$name: owner" "$(stat -c '%u:%g %a' "$site/index.html")" "$ids $mode"
    no_temporary_files "$name" "$site"
  done
else
  echo "SKIPPED: someone else's page (needs root)"
fi

# A folder's default ACL, which a new file would inherit, is not given to a page without one.
new_site default-acl
setfacl -d -m u:root:rwx "$site"
before=$(metadata "$site/index.html")
"$cli" protect "$site" 2> "$work/err"
expect "default ACL: exit status" $? 0
expect "default ACL: what it was" "$(metadata "$site/index.html")" "$before"

# --- A page with two names is left as it is: a new file would split them.
new_site hard-links
ln "$site/index.html" "$case_dir/other-name.html"
"$cli" protect "$site" 2> "$work/err"
expect "hard links: exit status" $? 1
expect_grep "hard links: message" "$site/index.html: has 2 hard links: left as it is" "$work/err"
expect "hard links: page" "$(cat "$site/index.html")" "$page"
expect "hard links: one file still" "$(stat -c %h "$case_dir/other-name.html")" 2

# --- A full disk: the original stays whole, the temporary file goes.
new_site disk-full
if is_root && mount -t tmpfs -o size=64k tmpfs "$site" 2> /dev/null; then
  mounts+=("$site")
  for i in $(seq 300); do printf '<p>%s anna%s@example.org</p>\n' "$i" "$i"; done > "$site/big.html"
  cp "$site/big.html" "$case_dir/big.html"
  dd if=/dev/zero of="$site/filler" bs=1k status=none 2> /dev/null
  "$cli" protect "$site/big.html" 2> "$work/err"
  expect "disk full: exit status" $? 1
  expect_grep "disk full: message" "$site/big.html: cannot write: No space left on device" "$work/err"
  cmp -s "$site/big.html" "$case_dir/big.html" || fail "disk full: the page changed"
  no_temporary_files "disk full" "$site"
else
  echo "SKIPPED: full disk (mounting a tmpfs needs root)"
fi

# --- SIGINT, SIGTERM and SIGHUP: temporary files removed, each page old or new.
interrupts=("read INT 130" "written INT 130" "written TERM 143" "written HUP 129")
for interrupt in "${interrupts[@]}"; do
  read -r point signal expected_status <<< "$interrupt"
  new_site "interrupt-$point-$signal"
  start_paused "$point" "$site"
  stop_with "$signal"
  expect "$signal at $point: exit status" "$status" "$expected_status"
  expect "$signal at $point: page" "$(cat "$site/index.html")" "$page"
  no_temporary_files "$signal at $point" "$site"
done
new_site interrupt-many
for i in 1 2 3 4 5 6; do printf '%s' "$page" > "$site/page$i.html"; done
start_paused written "$site"
pause_again
pause_again
stop_with INT
expect "INT among many pages: exit status" "$status" 130
for file in "$site"/*.html; do
  content=$(cat "$file")
  [ "$content" == "$page" ] || [ "$content" == "$protected" ] || fail "INT among many: $file is neither"
done
no_temporary_files "INT among many" "$site"

# --- A name as long as names may be, with room for no suffix.
new_site long-name
long="$site/$(printf 'p%.0s' $(seq 245)).html"
printf '%s' "$page" > "$long"
"$cli" protect "$long" 2> "$work/err"
expect "250-byte name: exit status" $? 0
expect "250-byte name: page" "$(cat "$long")" "$protected"
no_temporary_files "250-byte name" "$site"

# --- A folder bind-mounted inside itself is named as what it is.
new_site bind-loop
mkdir "$site/again"
if is_root && mount --bind "$site" "$site/again" 2> /dev/null; then
  mounts+=("$site/again")
  "$cli" protect "$site" 2> "$work/err"
  expect "bind mount loop: exit status" $? 1
  expect_grep "bind mount loop: message" "$site/again: bind mount loop" "$work/err"
  expect "bind mount loop: page" "$(cat "$site/index.html")" "$protected"
else
  echo "SKIPPED: bind mount loop (a bind mount needs root)"
fi

# --- Standard streams that fail: reported, never aborted nor taken for success.
new_site streams
printf '<p>anna@example.org\0</p>' > "$case_dir/nul.html"
stream_cases=(  # how ^ what it says [^ exit status, 1 if not given]
  "--help > /dev/full^brezlin-cli: cannot write the output"
  "--version > /dev/full^brezlin-cli: cannot write the output"
  "script > /dev/full^brezlin-cli: cannot write the output"
  "snippet a@b.org > /dev/full^brezlin-cli: cannot write the output"
  "snippet a@b.org >&-^brezlin-cli: cannot write the output"
  "check \"\$site\" > /dev/full^brezlin-cli: cannot write the output^3"
  "check - < /^brezlin-cli: cannot read standard input^3"
  "protect --dry-run \"\$site\" > /dev/full^brezlin-cli: cannot write the output"
  "protect - < \"\$site/index.html\" > /dev/full^brezlin-cli: cannot write the output"
  "protect - <&-^brezlin-cli: cannot read standard input"
  "protect - < /^brezlin-cli: cannot read standard input"
  "snippet <&-^brezlin-cli: cannot read standard input"
  "protect - < \"\$case_dir/nul.html\"^brezlin-cli: -: holds a NUL byte: not an HTML page"
)
for stream_case in "${stream_cases[@]}"; do
  IFS='^' read -r how message expected_status <<< "$stream_case"
  eval "\"\$cli\" $how" 2> "$work/err" > /dev/null
  expect "$how: exit status" $? "${expected_status:-1}"
  expect_grep "$how: message" "$message" "$work/err"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures fault test(s) failed"
  exit 1
fi
echo "All fault tests passed"
