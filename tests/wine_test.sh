#!/usr/bin/env bash
# The native Windows program: its resources read back from the .exe, then the
# program under wine in a real X server with a window manager, driven with
# xdotool as a person would, what it shows read through the Win32 API.
# Usage: wine_test.sh BUILD_DIR BREZLIN_CLI [SCREENSHOT.png]
#   BUILD_DIR is the MinGW build (scripts/windows.sh): brezlin.exe, wine_probe.exe
set -euo pipefail
build=$1 cli=$2 screenshot=${3:-}
exe=$build/brezlin.exe
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2> /dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What the .exe imports: system DLLs only, so it runs from anywhere.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | LC_ALL=C sort | tr '\n' ' ')
echo "imports: $imports"
[ "$imports" = "GDI32.dll KERNEL32.dll USER32.dll msvcrt.dll " ] || fail "imports $imports"

# The icon group and version record are those of resources/brezlin.rc.in
# (whose contents resources_test.sh checks), in Polish.
wrestool -l "$exe" > "$work/resources"
grep -q "^--type=14 --name='MAINICON' --language=1045 " "$work/resources" || fail "no Polish icon group MAINICON"
grep -q "^--type=16 --name=1 --language=1045 " "$work/resources" || fail "no Polish version record"
mkdir "$work/exe" "$work/source"
wrestool -x --type=14 --name=MAINICON "$exe" > "$work/exe/brezlin.ico"
cp "$here/../resources/icons/brezlin.ico" "$work/source/"
for from in exe source; do icotool -x -o "$work/$from" "$work/$from/brezlin.ico"; rm "$work/$from/brezlin.ico"; done
[ -n "$(ls "$work/exe")" ] && diff -r "$work/exe" "$work/source" > /dev/null ||
  fail "MAINICON is not the images of resources/icons/brezlin.ico"
version_block() { sed -n '/^1 VERSIONINFO/,/^END/p'; }
x86_64-w64-mingw32-windres -J coff -i "$exe" -O rc | version_block > "$work/version.exe"
x86_64-w64-mingw32-windres --preprocessor=cpp -i "$build/resources/brezlin.rc" -O rc | version_block > "$work/version.rc"
[ -s "$work/version.rc" ] && diff "$work/version.rc" "$work/version.exe" || fail "version record differs from brezlin.rc"

# An X server, a window manager, and a Polish keyboard that wine reads as it starts.
source "$(dirname "$0")/x_session.sh"
start_x_session
setxkbmap pl

# A fresh wine, its server kept running so that each probe starts at once.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
mkdir "$WINEPREFIX"
wineserver -p
wine wineboot -i > "$work/wineboot.log" 2>&1

probe() { wine "$build/wine_probe.exe" "$@"; }

wine "$exe" > "$work/brezlin.log" 2>&1 &
app=$!
pids+=($app)
if ! window=$(wait_for_window --name '^Brezlin$'); then
  echo "FAIL: no window"; cat "$work"/*.log; exit 1
fi
wait_until 60 is_active "$window" || fail "the window is not active at start"

# Title, place and styles as Windows has them; the size in dialog units of the
# form's font, so the form's pixels scaled by what that font measures here
# against the 6x13 it measures on Windows at 96 DPI.
probe window > "$work/window"
value() { sed -n "s/^$1=//p" "$work/window" | tr -d '\r'; }
[ "$(value title)" = Brezlin ] || fail "title $(value title)"
[ "$(value place)" = 192,107 ] || fail "place $(value place), want 192,107"
[ "$(value system_menu) $(value minimize_box) $(value maximize_box) $(value sizing_border)" = "1 0 0 0" ] ||
  fail "want a close box only and a fixed size: $(cat "$work/window")"
IFS=x read -r unit_x unit_y <<< "$(value base_units)"
# Within 2 pixels: a dialog unit is 1.5 by 1.6 pixels at 96 DPI.
near() { # PIXELS_ON_THE_FORM UNIT BASE ACTUAL
  local want=$((($1 * $2 * 2 / $3 + 1) / 2))
  (($4 - want <= 2 && want - $4 <= 2))
}
IFS=x read -r width height <<< "$(value client)"
near 317 "$unit_x" 6 "$width" && near 254 "$unit_y" 13 "$height" ||
  fail "client size ${width}x$height with base units ${unit_x}x$unit_y, form 317x254"
echo "window: $(tr '\n' ' ' < "$work/window")"

# What the window manager is told: the title, an icon, no minimise or maximise.
properties=$(xprop -id "$window" WM_NAME _MOTIF_WM_HINTS _NET_WM_ICON | cut -c1-200)
grep -q 'WM_NAME(.*) = "Brezlin"' <<< "$properties" || fail "X title is not Brezlin"
grep -q '^_NET_WM_ICON(CARDINAL) = ' <<< "$properties" || fail "no window icon"
functions=$(sed -n 's/^_MOTIF_WM_HINTS.* = [^,]*, \([^,]*\),.*/\1/p' <<< "$properties")
(((functions & 0x18) == 0 && (functions & 0x20) != 0)) ||
  fail "window functions $functions: want close, no minimise or maximise"

# The controls in tab order, each where the form has it, with its text.
probe controls | tr -d '\r' > "$work/controls"
cat > "$work/form" << 'FORM'
GroupBox1 Button 8,8,201x49 - Wpisz swój mail
Edit1 Edit 16,24,185x21 tab
GroupBox2 Button 8,64,201x185 - Wygenerowana wstawka HTML
Edit2 Edit 16,80,185x161 tab
Button1 Button 224,8,81x25 tab Go!
Button2 Button 224,40,81x25 tab Info
FORM
declare -A center
while read -r name class rect stop text; do
  IFS=', x' read -r x y w h <<< "$rect"
  read -r actual_name actual_class actual_rect actual_stop actual_text <<< "$(grep "^$name " "$work/controls")"
  IFS=', x' read -r ax ay aw ah <<< "$actual_rect"
  [ "$actual_class $actual_stop $actual_text" = "$class $stop $text" ] ||
    fail "$name: $actual_class $actual_stop $actual_text"
  near "$x" "$unit_x" 6 "$ax" && near "$y" "$unit_y" 13 "$ay" && near "$w" "$unit_x" 6 "$aw" &&
    near "$h" "$unit_y" 13 "$ah" || fail "$name at $actual_rect, form $rect"
  center[$name]="$((ax + aw / 2)) $((ay + ah / 2))"
done < "$work/form"
[ "$(cut -d' ' -f1 "$work/controls" | tr '\n' ' ')" = "GroupBox1 Edit1 GroupBox2 Edit2 Button1 Button2 " ] ||
  fail "tab order: $(cut -d' ' -f1 "$work/controls" | tr '\n' ' ')"

# Polish letters as a Polish keyboard types them, AltGr held down long enough
# for wine to see it: it misses the one xdotool type sends with the key.
declare -A altgr=([ą]=a [ć]=c [ę]=e [ł]=l [ń]=n [ó]=o [ś]=s [ź]=x [ż]=z)
type_text() {
  local i c
  for ((i = 0; i < ${#1}; i++)); do
    c=${1:i:1}
    if [ -n "${altgr[$c]:-}" ]; then
      xdotool keydown ISO_Level3_Shift sleep 0.1 key "${altgr[$c]}" sleep 0.1 keyup ISO_Level3_Shift
    else
      xdotool type "$c"
    fi
  done
}
# Clicks and keys reach the window in the order they are sent, so nothing
# waits between them; a probe's question may overtake them, so each check
# after them asks until it holds.
click() { xdotool mousemove --window "$window" ${center[$1]} click 1; }
focus() { probe focus | tr -d '\r'; }
focus_is() { [ "$(focus)" = "$1" ]; }
field_holds() { [ "$(probe text Edit1)" = "$1" ]; }

# The focus starts in the address field; Tab goes round the four controls,
# Shift+Tab back.
wait_until 60 focus_is Edit1 || fail "focus at start: $(focus)"
for next in Edit2 Button1 Button2 Edit1; do
  xdotool key Tab
  wait_until 60 focus_is "$next" || fail "Tab reached $(focus), want $next"
done
for previous in Button2 Button1 Edit2 Edit1; do
  xdotool key shift+Tab
  wait_until 60 focus_is "$previous" || fail "Shift+Tab reached $(focus), want $previous"
done

# Addresses typed (or pasted, when long) give exactly brezlin-cli's snippet,
# CR LF and all, in the box's text and in what it copies; every line it
# shows fits in the box, a long unbroken address wrapped anywhere.
# enter_address succeeds once the field holds the address.
clipboard_holds() { probe clipboard > "$work/clipboard" && cmp -s "$1" "$work/clipboard"; }
enter_address() {
  click Edit1
  xdotool key --clearmodifiers End shift+Home BackSpace
  if [ ${#1} -le 100 ]; then
    type_text "$1"
  else
    printf %s "$1" > "$work/pasted"
    xclip -selection clipboard "$work/pasted" > /dev/null 2>&1
    # wine takes in a new X selection in its own time, and until then Ctrl+V
    # pastes what it had before.
    wait_until 60 clipboard_holds "$work/pasted" || return 1
    xdotool key --clearmodifiers ctrl+v
  fi
  wait_until 60 field_holds "$1"
}
output_holds() { probe text Edit2 > "$work/shown" && cmp -s "$1" "$work/shown"; }
output_is() { wait_until 60 output_holds "$1"; }
addresses=(
  'jan.kowalski@example.com'
  'łukasz@żółw.pl'
  "o'b\"r@x.pl"
  '</script><b>@x.pl'
  "$(printf 'xy@c.d%.0s' $(seq 1000))"
  "$(printf 'l%.0s' $(seq 20000))@example.com"
  'a@b.c'
)
for address in "${addresses[@]}"; do
  enter_address "$address" || fail "entered ${address:0:40}, the field holds $(probe text Edit1 | head -c 40)"
  click Button1
  "$cli" snippet "$address" | head -c -1 > "$work/expected"
  output_is "$work/expected" || fail "the output box does not hold the snippet for ${address:0:40}"
  probe copy Edit2 > "$work/copied"
  cmp -s "$work/expected" "$work/copied" || fail "the output box copies other text for ${address:0:40}"
  probe lines Edit2 | tr -d '\r' > "$work/lines"
  last=$(sed -n 's/^widest_last_char_at=//p' "$work/lines")
  width=$(sed -n 's/^width=//p' "$work/lines")
  # The last character starts at least a narrow letter's width inside.
  ((last > 0 && last + 3 <= width)) || fail "a line is wider than the box for ${address:0:40}: $(tr '\n' ' ' < "$work/lines")"
done
probe controls | cut -d' ' -f1 | tr -d '\r' | tr '\n' ' ' > "$work/order"
[ "$(cat "$work/order")" = "GroupBox1 Edit1 GroupBox2 Edit2 Button1 Button2 " ] ||
  fail "tab order after a long snippet: $(cat "$work/order")"

# Enter and Esc in the address field start nothing, as in the Qt window.
# The letter typed after them is handled after them: once it is in the
# field, what they did is done.
brezlin_windows() { [ "$(xdotool search --onlyvisible --name '^Brezlin$' | wc -l)" = "$1" ]; }
click Edit1
xdotool key Return Escape End x
wait_until 60 field_holds "${address}x" && output_holds "$work/expected" && brezlin_windows 1 ||
  fail "Enter or Esc in the address field did something"

# An address longer than an edit control takes unless told is taken whole.
long=$(printf 'ab@c.d%.0s' $(seq 6000))
enter_address "$long" || fail "a pasted 36000-character address was not taken whole"

if [ -n "$screenshot" ]; then
  enter_address 'jan.kowalski@example.com'
  click Button1
  "$cli" snippet 'jan.kowalski@example.com' | head -c -1 > "$work/expected"
  output_is "$work/expected" || fail "the output box does not hold the snippet for the screenshot"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root -crop "$((WIDTH + 16))x$((HEIGHT + 44))+$((X - 8))+$((Y - 36))" "$screenshot"
fi

# An empty field: the error box, owned by the window, the output emptied;
# then the focus is back in the field.
click Edit1
xdotool key --clearmodifiers End shift+Home BackSpace
click Button1
if box=$(wait_for_window --name '^Błąd$'); then
  probe box 'Błąd' | tr -d '\r' > "$work/box"
  diff - "$work/box" << 'BOX' || fail "error box"
owner=main
main_enabled=0
icon=1
buttons=OK
text=Wpisz swój adres email!
BOX
  [ -z "$(probe text Edit2)" ] || fail "the output box was not emptied"
  xdotool windowactivate --sync "$box" key Return
  gone --name '^Błąd$' || fail "Enter did not close the error box"
  wait_until 60 focus_is Edit1 || fail "after the error box the focus is in $(focus)"
else
  fail "no error box for an empty address"
fi

# Info: the about text in a box captioned Brezlin, no icon; Esc closes it.
click Button2
wait_until 60 brezlin_windows 2 || fail "no about box"
probe box Brezlin | tr -d '\r' > "$work/box" || true
diff - "$work/box" << 'BOX' || fail "about box"
owner=main
main_enabled=0
icon=0
buttons=OK
text=Autor programu: The Brezlin developers
mail: brezlin@example.org
strona WWW: https://example.org/brezlin

Program jest w pełni darmowy
BOX
xdotool key Escape
wait_until 60 brezlin_windows 1 || fail "Esc did not close the about box"

# Alt+F4 ends the program, without a question, with exit status 0.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
status=0
timeout 60 tail --pid="$app" -f /dev/null || fail "Alt+F4 did not end the program"
wait "$app" || status=$?
[ "$status" = 0 ] || fail "exit status $status after Alt+F4"

# At 120 DPI the place grows with the screen, the size with the form's font.
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 120 /f > /dev/null 2>&1
wine "$exe" > "$work/brezlin-120dpi.log" 2>&1 &
pids+=($!)
if wait_for_window --name '^Brezlin$' > /dev/null && probe window > "$work/window"; then
  [ "$(value place)" = 240,134 ] || fail "place at 120 DPI $(value place), want 240,134"
  IFS=x read -r unit_x unit_y <<< "$(value base_units)"
  IFS=x read -r width height <<< "$(value client)"
  ((unit_y > 13)) && near 317 "$unit_x" 6 "$width" && near 254 "$unit_y" 13 "$height" ||
    fail "at 120 DPI: client ${width}x$height, base units ${unit_x}x$unit_y"
  echo "window at 120 DPI: $(tr '\n' ' ' < "$work/window")"
else
  fail "no window at 120 DPI"
fi

if [ "$failures" -eq 0 ]; then echo "wine: all checks passed"; else cat "$work"/*.log; exit 1; fi
