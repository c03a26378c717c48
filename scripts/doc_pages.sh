#!/usr/bin/env bash
# Fetches the HTML of Debian documentation packages made by other generators
# than ours (Doxygen, DocBook XSL, javadoc, docutils, rustdoc), unpacked
# without installing, so the page readers can be compared on pages nobody
# here wrote.
# Usage: doc_pages.sh FOLDER   (prints one folder of pages a line)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 FOLDER" >&2; exit 2; }
mkdir -p "$1"
folder=$(cd "$1" && pwd)

# package and the folder of its pages inside it
pages=(
  "lmdb-doc usr/share/doc/lmdb-doc/html"
  "postgresql-doc-15 usr/share/doc/postgresql-doc-15/html"
  "libcommons-jxpath-java-doc usr/share/doc/libcommons-jxpath-java/api"
  "docutils-doc usr/share/doc/docutils-doc"
  "cargo-doc usr/share/doc/cargo/doc"
)

for entry in "${pages[@]}"; do
  read -r package inside <<<"$entry"
  if [ ! -d "$folder/$package/$inside" ]; then
    rm -rf "${folder:?}/$package" "$folder/download"
    mkdir -p "$folder/download"
    # apt-get writes into the current folder; a fresh machine may need its lists first.
    (cd "$folder/download" && { apt-get download -qq "$package" 2>/dev/null ||
      { apt-get update -qq && apt-get download -qq "$package"; }; }) >&2
    dpkg-deb -x "$folder"/download/"$package"_*.deb "$folder/$package"
    rm -rf "$folder/download"
    [ -d "$folder/$package/$inside" ] || { echo "$package has no $inside" >&2; exit 1; }
  fi
  echo "$folder/$package/$inside"
done
