#!/bin/sh
# Checks what a user installs: the manual page, the install tree and the
# Debian package.
#   packaging_test.sh man PAGE [README]
#   packaging_test.sh install BUILD_DIR [SYSTEMD_ANALYZE]
#   packaging_test.sh package BUILD_DIR [LINTIAN]
#   packaging_test.sh zip BUILD_DIR OBJDUMP EMULATOR...
set -eu

fail() {
  echo "FAIL: $*"
  exit 1
}

# The installed binary runs: without arguments it prints its usage line,
# and it knows its version.
check_runs() {
  output=$("$1" 2>&1) && status=0 || status=$?
  [ "$status" -eq 1 ] || fail "$1 exited with $status"
  [ "$output" = "Usage is $1 [HTML-file] {URL}" ] || fail "$1 printed: $output"
  version=$("$1" --version) || fail "$1 --version failed"
  case "$version" in "calpage "[0-9]*) ;; *) fail "$1 --version: $version" ;; esac
}

# The documents a package carries: the manual and the changelog gzipped,
# the copyright in the machine-readable format.
check_documents() {
  root=$1
  gzip -t "$root/share/man/man1/calpage.1.gz" || fail "manual page not gzipped"
  zcat "$root/share/man/man1/calpage.1.gz" | grep -q '^\.TH CALPAGE 1' ||
    fail "no manual page in calpage.1.gz"
  zcat "$root/share/doc/calpage/changelog.gz" | head -1 |
    grep -q '^calpage (' || fail "no changelog"
  head -1 "$root/share/doc/calpage/copyright" |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright not machine-readable"
  grep -q '^License: Expat' "$root/share/doc/calpage/copyright" ||
    fail "copyright names no licence"
}

# The timer and service pair for a page, as systemd reads them.
check_units() {
  units=$1/lib/systemd/system
  program=$2
  [ -f "$units/calpage@.service" ] || fail "no calpage@.service"
  [ -f "$units/calpage@.timer" ] || fail "no calpage@.timer"
  grep -qx "ExecStart=$program %f" "$units/calpage@.service" ||
    fail "the service does not run $program: $(grep ExecStart "$units/calpage@.service")"
  grep -qx 'SuccessExitStatus=1' "$units/calpage@.service" || fail "status 1 is a failure"
  grep -qx 'Persistent=true' "$units/calpage@.timer" || fail "timer not persistent"
  grep -qx 'OnCalendar=\*-\*-\* 00:01:00' "$units/calpage@.timer" || fail "not daily at 00:01"
}

verify_units() {
  units=$1/lib/systemd/system
  instance=$("$2" --path /var/www/html/index.htm 2> /dev/null ||
             echo var-www-html-index.htm)
  report=$("$3" verify --man=no "$units/calpage@$instance.service" \
           "$units/calpage@$instance.timer" 2>&1) || fail "systemd-analyze: $report"
  [ -z "$report" ] || fail "systemd-analyze warns: $report"
}

check_man() {
  warnings=$(groff -man -ww -z "$1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES \
                 DIAGNOSTICS EXAMPLES "DAILY RUNS" "WHY A PAGE IS NOT UPDATED" \
                 NOTES; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}$" "$1" || fail "no $section section"
  done
  # Every message the tool can print is documented.
  for message in "Usage is" "Cannot open input file" "Cannot open output file" \
                 "Cannot read input file" "Cannot write output file" \
                 "Cannot rename output file" "Name of input file too long" \
                 "Cannot read the local date" "changed during the update"; do
    grep -q "$message" "$1" || fail "no diagnostic: $message"
  done
  # The manual and the README give the same daily-run lines.
  if [ -n "${2:-}" ]; then
    grep '^1 0 \* \* \* ' "$2" | while IFS= read -r line; do
      sed 's/\\-/-/g' "$1" | grep -qxF "$line" || fail "not in the manual: $line"
    done
    [ "$(grep -c '^1 0 \* \* \* ' "$2")" -ge 2 ] || fail "no crontab lines in $2"
  fi
  echo "manual page renders without warnings and has every section"
}

check_install() {
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  cmake --install "$1" --prefix "$prefix" > /dev/null
  [ -x "$prefix/bin/calpage" ] || fail "no bin/calpage"
  check_runs "$prefix/bin/calpage"
  check_documents "$prefix"
  check_units "$prefix" "$prefix/bin/calpage"
  if [ -n "${2:-}" ]; then
    verify_units "$prefix" systemd-escape "$2"
    echo "systemd-analyze verify passes the installed units"
  fi
  echo "install puts the binary, the gzipped manual, the documents and the units"
}

check_package() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$1" && cpack -G DEB -B "$work" > /dev/null)
  deb=$(ls "$work"/*.deb)
  dpkg-deb --info "$deb" | grep -q "Package: calpage" || fail "package name"
  dpkg-deb --extract "$deb" "$work/root"
  check_runs "$work/root/usr/bin/calpage"
  check_documents "$work/root/usr"
  check_units "$work/root/usr" /usr/bin/calpage
  if [ -n "${2:-}" ]; then
    report=$("$2" --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"
    report=$(echo "$report" | grep -v 'running with root privileges' || true)
    [ -z "$report" ] || fail "lintian: $report"
    echo "lintian finds no error or warning"
  fi
  echo "$(basename "$deb") holds the binary, manual, documents and units; the binary runs"
}

# The Windows download: its files, Windows' line ends, a stripped program,
# and that program renewing a page under the emulator.
check_zip() {
  build=$1
  objdump=$2
  shift 2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$build" && cpack -G ZIP -B "$work" > /dev/null)
  zip=$(ls "$work"/calpage-*-win32.zip)
  listing=$(unzip -Z1 "$zip" | sed 's|^[^/]*/||' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$listing" = "LICENSE.txt README.txt calpage.exe calpage.html " ] ||
    fail "the zip holds: $listing"
  unzip -q "$zip" -d "$work/unpacked"
  dir=$(ls -d "$work"/unpacked/*)
  for text in README.txt LICENSE.txt; do
    lines=$(wc -l < "$dir/$text")
    crlf=$(grep -c "$(printf '\r')\$" "$dir/$text" || true)
    [ "$lines" -eq "$crlf" ] || fail "$text: $crlf of $lines lines end in CR LF"
  done
  grep -q 'schtasks /create /sc daily /st 00:01' "$dir/README.txt" ||
    fail "README.txt has no Task Scheduler recipe"
  grep -q '<h2>' "$dir/calpage.html" || fail "calpage.html is no manual"
  "$objdump" -t "$dir/calpage.exe" | grep -q 'no symbols' ||
    fail "calpage.exe is not stripped"
  # A PE32 console program needing only Windows' DLLs, with its manifest
  # and version resource.
  report=$("$(dirname "$0")/../cmake/check-windows-exe" "$objdump" "$dir/calpage.exe") ||
    fail "$report"
  printf '<!-- Insert Calender Below -->\r\nold\r\n<!-- Insert Calender Above -->\r\n' \
    > "$work/index.htm"
  (cd "$work" && "$@" "$dir/calpage.exe" index.htm > "$work/out" 2>&1) &&
    status=0 || status=$?
  [ "$status" -eq 1 ] || fail "calpage.exe exited with $status: $(cat "$work/out")"
  [ ! -s "$work/out" ] || fail "calpage.exe printed: $(cat "$work/out")"
  grep -q '<table><tr>' "$work/index.htm" || fail "the page was not renewed"
  echo "$(basename "$zip") holds $listing; its calpage.exe renews a page"
}

case "$1" in
  man) check_man "$2" "${3:-}" ;;
  install) check_install "$2" "${3:-}" ;;
  package) check_package "$2" "${3:-}" ;;
  zip) shift; check_zip "$@" ;;
  *) fail "unknown check $1" ;;
esac
