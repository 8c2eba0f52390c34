#!/bin/sh
# Checks what a user installs: the manual page, the install tree and the
# Debian package.
#   packaging_test.sh man PAGE
#   packaging_test.sh install BUILD_DIR
#   packaging_test.sh package BUILD_DIR
set -eu

fail() {
  echo "FAIL: $*"
  exit 1
}

# The installed binary runs: without arguments it prints its usage line.
check_runs() {
  output=$("$1" 2>&1) && status=0 || status=$?
  [ "$status" -eq 1 ] || fail "$1 exited with $status"
  [ "$output" = "Usage is $1 [HTML-file] {URL}" ] || fail "$1 printed: $output"
}

check_man() {
  warnings=$(groff -man -ww -z "$1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES DIAGNOSTICS \
                 EXAMPLES NOTES; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}$" "$1" || fail "no $section section"
  done
  # Every message the tool can print is documented.
  for message in "Usage is" "Cannot open input file" "Cannot open output file" \
                 "Cannot read input file" "Cannot write output file" \
                 "Cannot rename output file" "Name of input file too long" \
                 "Cannot read the local date"; do
    grep -q "$message" "$1" || fail "no diagnostic: $message"
  done
  echo "manual page renders without warnings and has every section"
}

check_install() {
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  cmake --install "$1" --prefix "$prefix" > /dev/null
  [ -x "$prefix/bin/calpage" ] || fail "no bin/calpage"
  [ -f "$prefix/share/man/man1/calpage.1" ] || fail "no share/man/man1/calpage.1"
  check_runs "$prefix/bin/calpage"
  echo "install puts bin/calpage and share/man/man1/calpage.1"
}

check_package() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$1" && cpack -G DEB -B "$work" > /dev/null)
  deb=$(ls "$work"/*.deb)
  dpkg-deb --info "$deb" | grep -q "Package: calpage" || fail "package name"
  contents=$(dpkg-deb --contents "$deb")
  echo "$contents" | grep -q '\./usr/bin/calpage$' || fail "no /usr/bin/calpage in $contents"
  echo "$contents" | grep -q '\./usr/share/man/man1/calpage\.1' || fail "no manual page in $contents"
  dpkg-deb --extract "$deb" "$work/root"
  check_runs "$work/root/usr/bin/calpage"
  echo "$(basename "$deb") holds the binary and the manual page; the binary runs"
}

case "$1" in
  man) check_man "$2" ;;
  install) check_install "$2" ;;
  package) check_package "$2" ;;
  *) fail "unknown check $1" ;;
esac
