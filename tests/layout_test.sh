#!/bin/sh
# HACKING.md's layout names every source of the tree: each file under
# month_table/, page_updater/ and tests/ is named in its Layout section
# (a file of replace/posix/ or replace/win32/ with its folder).
#   layout_test.sh SOURCE_DIR
set -eu
cd "$1"
layout=$(sed -n '/^## Layout$/,/^## /p' HACKING.md)
[ -n "$layout" ] || { echo "FAIL: HACKING.md has no Layout section"; exit 1; }
missing=""
for file in $(find month_table page_updater tests -path tests/fuzz_corpus -prune -o \
  -type f \( -name '*.cc' -o -name '*.h' -o -name '*.sh' -o -name '*.mjs' -o -name '*.dict' \) -print | sort); do
  stem=$(basename "$file")
  stem=${stem%%.*}
  case $file in
    page_updater/replace/posix/* | page_updater/replace/win32/*)
      folder=$(basename "$(dirname "$file")")
      key="$folder/$stem" ;;
    *) key=$stem ;;
  esac
  printf '%s\n' "$layout" | grep -qF "$key" || missing="$missing $file"
done
[ -z "$missing" ] || { echo "FAIL: HACKING.md's layout does not name:$missing"; exit 1; }
echo "HACKING.md's layout names every source"
