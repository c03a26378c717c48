#!/usr/bin/env bash
# The Windows resources compile and hold the icon and version record; the
# desktop entry and metainfo validate; an install puts everything where the
# desktop looks. Usage: resources_test.sh BUILD_DIR APP_ID MAKER_NAME COPYRIGHT
set -euo pipefail
build=$1 app_id=$2 maker=$3 copyright=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Windows: compile with MinGW's windres, then read the compiled record back.
windres=x86_64-w64-mingw32-windres
"$windres" --preprocessor=cpp -i "$build/resources/brezlin.rc" -O res -o "$work/brezlin.res"
"$windres" -i "$work/brezlin.res" -O rc > "$work/decompiled.rc"
expected_version=$(cat <<RC
1 VERSIONINFO
 FILEVERSION 1, 0, 0, 0
 PRODUCTVERSION 1, 0, 0, 0
 FILEFLAGSMASK 0x3f
 FILEOS 0x4
 FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "041504E2"
    BEGIN
      VALUE "CompanyName", "$maker"
      VALUE "FileDescription", ""
      VALUE "FileVersion", "1.0.0.0"
      VALUE "InternalName", ""
      VALUE "LegalCopyright", "$copyright"
      VALUE "LegalTrademarks", ""
      VALUE "OriginalFilename", ""
      VALUE "ProductName", ""
      VALUE "ProductVersion", "1.0.0.0"
      VALUE "Comments", L"Program generuje antyspamow\x0105 wstawk\x0119 HTML"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x415, 1250
  END
END
RC
)
# windres leaves out the fixed fields that are zero: flags, subtype, date.
sed -n '/^1 VERSIONINFO/,/^END/p' "$work/decompiled.rc" > "$work/version.rc"
diff <(echo "$expected_version") "$work/version.rc" || fail "version record differs"
[ "$(grep -c '^LANGUAGE' "$work/decompiled.rc")" = 1 ] && grep -q '^LANGUAGE 21, 1$' "$work/decompiled.rc" ||
  fail "resources are not all in Polish (0x0415)"
grep -q '^"MAINICON" 14 /\* RT_GROUP_ICON \*/' "$work/decompiled.rc" || fail "no icon group MAINICON"
grep -q '"\\040\\040\\020\\000", 1, 4, .*, 1	' "$work/decompiled.rc" ||
  fail "MAINICON is not one 32x32 16-colour 4-bit image, icon 1"
[ "$(grep -c 'RT_ICON \*/' "$work/decompiled.rc")" = 1 ] || fail "not exactly one icon image"

# Linux desktop files.
desktop-file-validate "$build/resources/$app_id.desktop" || fail "desktop entry does not validate"
appstreamcli validate --no-net --pedantic "$build/resources/$app_id.metainfo.xml" ||
  fail "metainfo does not validate"

# Install into a temporary prefix.
cmake --install "$build" --prefix "$work/prefix" > /dev/null
for file in bin/brezlin bin/brezlin-cli "share/applications/$app_id.desktop" \
  "share/metainfo/$app_id.metainfo.xml" "share/icons/hicolor/scalable/apps/$app_id.svg" \
  "share/icons/hicolor/32x32/apps/$app_id.png" "share/icons/hicolor/256x256/apps/$app_id.png"; do
  [ -f "$work/prefix/$file" ] || fail "install left out $file"
done
grep -q "^Icon=$app_id$" "$work/prefix/share/applications/$app_id.desktop" || fail "desktop entry names another icon"

if [ "$failures" -eq 0 ]; then echo "resources: all checks passed"; else exit 1; fi
