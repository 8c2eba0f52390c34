#!/bin/sh
# Checks what a user installs: the manual page, the install tree and the
# Debian package.
#   packaging_test.sh man PAGE README CALPAGE WINDOWS_PAGE
#   packaging_test.sh install BUILD_DIR [SYSTEMD_ANALYZE]
#   packaging_test.sh service BUILD_DIR SYSTEMD_ANALYZE STRACE
#   packaging_test.sh package BUILD_DIR [LINTIAN]
#   packaging_test.sh zip BUILD_DIR OBJDUMP PRINT_ARGUMENTS README EMULATOR...
#   packaging_test.sh wine-prefix RUN_UNDER_WINE PRINT_ARGUMENTS PREFIX
set -eu

fail() {
  printf 'FAIL: %s\n' "$*"
  exit 1
}

# A part of a check that this machine cannot run: said at once, and the
# check ends as skipped (77), naming it, once the rest has passed.
left_out=
left_out() {
  printf 'left out: %s\n' "$*"
  left_out="$left_out${left_out:+; }$*"
}

# True when user, with its own group and no other, may search folder and
# every folder above it.
enters_as() {
  setpriv --reuid="$1" --regid="$(id -g "$1")" --clear-groups \
    sh -c 'cd "$1"' sh "$2" 2> /dev/null
}

# Why this check cannot act as user in folder: it is not root, there is no
# such user, or user may not search a folder on the way there (a private
# TMPDIR, a checkout in a 0700 folder), which the reason names; nothing
# when it can.
cannot_act_as() {
  user=$1 folder=$2
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root to act as $user"
  elif ! id "$user" > /dev/null 2>&1; then
    echo "there is no user $user"
  elif ! enters_as "$user" "$folder"; then
    on_the_way= rest=${folder#/}
    while :; do
      on_the_way=$on_the_way/${rest%%/*}
      if ! enters_as "$user" "$on_the_way"; then
        echo "$user may not search $on_the_way, on the way to $folder"
        return
      fi
      [ "$rest" != "${rest#*/}" ] || break
      rest=${rest#*/}
    done
    echo "$user may not reach $folder"
  fi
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
  grep -qx "ExecStart=$program --distinct-status %f" "$units/calpage@.service" ||
    fail "the service does not run $program: $(grep ExecStart "$units/calpage@.service")"
  ! grep -q '^SuccessExitStatus=' "$units/calpage@.service" ||
    fail "the service takes a failure for a success"
  grep -qx 'ProtectSystem=strict' "$units/calpage@.service" ||
    fail "the service may write anywhere"
  # The folders the README says pages may live in as shipped.
  for folder in /var/www /srv /home; do
    grep '^ReadWritePaths=' "$units/calpage@.service" | grep -q -- "-$folder\( \|\$\)" ||
      fail "pages under $folder cannot be written"
  done
  grep -qx 'Persistent=true' "$units/calpage@.timer" || fail "timer not persistent"
  grep -qx 'OnCalendar=\*-\*-\* 00:01:00' "$units/calpage@.timer" || fail "not daily at 00:01"
}

# An instance of the units, for a page under /var/www, beside them.
instance_units() {
  units=$1/lib/systemd/system
  instance=calpage@$(systemd-escape --path /var/www/html/index.htm 2> /dev/null ||
                     echo var-www-html-index.htm)
  cp "$units/calpage@.service" "$units/$instance.service"
  cp "$units/calpage@.timer" "$units/$instance.timer"
  echo "$units/$instance"
}

verify_units() {
  instance=$(instance_units "$1")
  report=$("$2" verify --man=no "$instance.service" "$instance.timer" 2>&1) ||
    fail "systemd-analyze: $report"
  [ -z "$report" ] || fail "systemd-analyze warns: $report"
}

# The service's exposure as systemd-analyze security rates it, 0.0 (none)
# to 10.0, must be at most 3.0 ("OK").
check_exposure() {
  instance=$(instance_units "$1")
  report=$("$2" security --offline=yes "$instance.service" 2>&1) || true
  level=$(echo "$report" | sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p')
  [ -n "$level" ] || fail "no exposure level: $report"
  awk "BEGIN { exit !($level <= 3.0) }" ||
    fail "exposure $level, above 3.0: $(echo "$report" | grep '✗')"
  # The same limit as systemd-analyze applies it, on its scale of 100.
  "$2" security --offline=yes --threshold=30 "$instance.service" > /dev/null 2>&1 ||
    fail "systemd-analyze security --threshold=30 fails"
  echo "systemd-analyze security rates the service's exposure $level"
}

# The system calls of the service's SystemCallFilter= lines: each line
# that allows adds to the set, each that denies (~) takes away.
allowed_calls() {
  sed -n 's/^SystemCallFilter=//p' "$2" | while IFS= read -r filter; do
    case $filter in
      "~"*) sign=- filter=${filter#"~"} ;;
      *) sign=+ ;;
    esac
    for name in $filter; do
      expand_calls "$1" "$name" | sed "s/^/$sign /"
    done
  done | awk '$1 == "+" { allowed[$2] = 1 } $1 == "-" { delete allowed[$2] }
              END { for (name in allowed) print name }' | sort
}

expand_calls() {
  case $2 in
    @*) "$1" syscall-filter "$2" | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p' |
          while read -r member; do expand_calls "$1" "$member"; done ;;
    *) echo "$2" ;;
  esac
}

# The service lets calpage do its work: every system call a run makes,
# renewing pages of its own user and of another, with an access control
# list and extended attributes, leaving one and checking one, is one its
# filter allows; and the capabilities of its bounding set are enough, as
# root, to renew another user's page in that user's own folder and keep
# the page's owner, group and mode.
check_service() {
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  cmake --install "$1" --prefix "$prefix" --component calpage > /dev/null
  calpage=$prefix/bin/calpage
  service=$prefix/lib/systemd/system/calpage@.service
  analyze=$2
  strace=$3
  block='<!-- Insert Calender Below -->
old
<!-- Insert Calender Above -->'
  site=$prefix/site
  mkdir "$site"
  printf '%s\n' "$block" > "$site/own.htm"
  printf '<p>\n' > "$site/plain.htm"
  printf '%s\n' "$block" > "$site/other.htm"
  setfacl -m u:nobody:r "$site/own.htm" 2> /dev/null || true
  [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$site/other.htm"
  for page in own.htm plain.htm other.htm; do
    "$strace" -f -qq -o "$prefix/trace.$page" "$calpage" --distinct-status "$site/$page" > /dev/null || true
  done
  "$strace" -f -qq -o "$prefix/trace.check" "$calpage" --check "$site/own.htm" > /dev/null || true
  allowed_calls "$analyze" "$service" > "$prefix/allowed"
  [ -s "$prefix/allowed" ] || fail "the service's filter allows no call"
  sed -n 's/^[0-9]*  *\([a-z0-9_]*\)(.*$/\1/p' "$prefix"/trace.* | sort -u > "$prefix/made"
  grep -qx fsync "$prefix/made" || fail "no run was traced: $(cat "$prefix/made")"
  denied=$(comm -23 "$prefix/made" "$prefix/allowed" | tr '\n' ' ')
  [ -z "$denied" ] || fail "the service's SystemCallFilter= denies: $denied"
  echo "every system call of calpage's runs passes the service's filter"

  if [ "$(id -u)" -ne 0 ]; then
    left_out "the capability check needs root"
    return
  fi
  capabilities=$(sed -n 's/^CapabilityBoundingSet=//p' "$service" |
                 tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_\(.*\)$/+\1/p' | paste -sd, -)
  [ -n "$capabilities" ] || fail "no CapabilityBoundingSet="
  home=$prefix/home/nobody
  mkdir -p "$home"
  printf '%s\n' "$block" > "$home/index.htm"
  chown nobody:nogroup "$home" "$home/index.htm"
  chmod 0700 "$home"
  chmod 0640 "$home/index.htm"
  output=$(setpriv --bounding-set=-all,"$capabilities" --inh-caps=-all --no-new-privs \
           "$calpage" --distinct-status "$home/index.htm") && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "with $capabilities: status $status: $output"
  grep -q '<table><tr>' "$home/index.htm" || fail "with $capabilities: not renewed"
  kept=$(stat -c '%U:%G %a' "$home/index.htm")
  [ "$kept" = "nobody:nogroup 640" ] || fail "with $capabilities the page became $kept"
  echo "as root with $capabilities alone calpage renews another user's page"
  check_kept_copy_under_unit "$prefix" "$calpage" "$service" "$block"
}

# Under the unit's view of /proc (ProcSubset=, ProtectProc=), a copy that
# a run kept, which its owner, the runner, has made mode 0000 and may not
# open, holds the run up not at all: under the folder's lock it is stale,
# and the run removes it (the bound of 5 seconds, half a run's deadline,
# leaves a
# loaded machine's sync its time). The view is made in a mount namespace
# of its own.
check_kept_copy_under_unit() {
  prefix=$1 calpage=$2 service=$3 block=$4
  if ! unshare -m true 2> /dev/null; then
    left_out "the kept copy under the unit's /proc needs unshare -m"
    return
  fi
  chmod 0755 "$prefix"
  why=$(cannot_act_as daemon "$prefix")
  if [ -n "$why" ]; then
    left_out "the kept copy under the unit's /proc, run as daemon: $why"
    return
  fi
  subset=$(sed -n 's/^ProcSubset=//p' "$service")
  hidepid=$(sed -n 's/^ProtectProc=//p' "$service")
  options=hidepid=${hidepid:-default}
  [ "${subset:-all}" = all ] || options=$options,subset=$subset
  group=$prefix/group
  mkdir "$group"
  chown root:nogroup "$group"
  chmod 2775 "$group"
  printf '%s\n' "$block" > "$group/index.htm"
  printf 'kept\n' > "$group/index.tmp"
  chown daemon:nogroup "$group/index.htm" "$group/index.tmp"
  chmod 0664 "$group/index.htm"
  chmod 0000 "$group/index.tmp"
  began=$(date +%s%N)
  output=$(unshare -m --propagation private sh -c \
           'mount -t proc -o "$1" proc /proc && shift && exec "$@"' sh "$options" \
           setpriv --reuid=daemon --regid=daemon --groups=nogroup \
           "$calpage" --distinct-status "$group/index.htm") && status=0 || status=$?
  took=$(( ($(date +%s%N) - began) / 1000000 ))
  [ "$status" -eq 0 ] || fail "under /proc $options: status $status: $output"
  grep -q '<table><tr>' "$group/index.htm" || fail "under /proc $options: not renewed"
  [ ! -e "$group/index.tmp" ] || fail "under /proc $options: the kept copy stayed"
  [ "$took" -lt 5000 ] ||
    fail "under /proc $options a kept copy held the run up for $took ms"
  echo "under the unit's /proc ($options) a kept copy is removed in $took ms"
}

# A manual page renders without warnings and documents each message.
check_manual() {
  warnings=$(groff -man -ww -z "$1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns in $1: $warnings"
  page=$1
  shift
  for message in "Usage is" "Cannot open input file" "Cannot open output file" \
                 "Cannot read input file" "Cannot write output file" \
                 "Cannot rename output file" "Name of input file too long" \
                 "Cannot read the local date" "changed during the update" \
                 "No block closed in" "$@"; do
    grep -q "$message" "$page" || fail "no diagnostic in $page: $message"
  done
}

# A manual's lines as they read: its escapes for -, \ and ' undone.
manual_text() {
  sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\e/\\/g' "$1"
}

# Runs a crontab line's command as cron would (with sh, % written as \%,
# in cron's environment), calpage, the page and /var/log put where the
# test has them; as the user named after the folder, with that user's
# home (a system user's, where the job may not write), when one is named.
run_crontab_line() {
  command=$(printf '%s\n' "$1" | sed 's/^1 0 \* \* \* //; s/\\%/%/g')
  command=$(printf '%s\n' "$command" |
            sed "s|/usr/local/bin/calpage|$2|; s|/var/www/html/index.htm|$3/index.htm|; s|/var/log/|$3/log/|")
  user=${4:-}
  if [ -z "$user" ]; then
    (cd / && env -i PATH=/usr/bin:/bin SHELL=/bin/sh HOME="$3" LOGNAME="$(id -un)" sh -c "$command")
  else
    home=$(getent passwd "$user" | cut -d: -f6)
    (cd / && env -i PATH=/usr/bin:/bin SHELL=/bin/sh HOME="$home" LOGNAME="$user" \
       setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups sh -c "$command")
  fi
}

# The line that keeps a log, run as cron runs it for user (the test's own
# when empty) on a page in site: it ends with calpage's status, as cron
# sees it, 0 for a renewed page, which logs nothing, 2 for a page with no
# closed block and 1 for a missing page, which each log a dated line that
# names them, in the log the line names for that user.
check_log_line() {
  line=$1 calpage=$2 site=$3 user=${4:-}
  as=${user:-$(id -un)}
  log=$site/log/calpage-$as.log
  printf '<!-- Insert Calender Below -->\nold\n<!-- Insert Calender Above -->\n' \
    > "$site/index.htm"
  [ -z "$user" ] || chown "$user" "$site/index.htm"
  out=$(run_crontab_line "$line" "$calpage" "$site" "$user" 2>&1) ||
    fail "$line, as $as, on a page it renews: status $?: $out"
  [ -z "$out" ] || fail "$line, as $as, printed: $out"
  grep -q '<table><tr>' "$site/index.htm" || fail "$line renews no page"
  [ ! -s "$log" ] || fail "a renewed page logged: $(cat "$log")"
  printf '<p>\n' > "$site/index.htm"
  run_crontab_line "$line" "$calpage" "$site" "$user" && status=0 || status=$?
  [ "$status" -eq 2 ] || fail "$line, as $as, on a page with no block: status $status"
  rm "$site/index.htm"
  run_crontab_line "$line" "$calpage" "$site" "$user" && status=0 || status=$?
  [ "$status" -eq 1 ] || fail "$line, as $as, on a missing page: status $status"
  date='[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
  [ -f "$log" ] || fail "$line, as $as: no $log"
  # (Where /tmp is a service's own, the reason says so too.)
  [ "$(sed "s/^$date //; s/ in the service's own \/tmp (PrivateTmp=)$//" "$log")" = "No block closed in $site/index.htm (calpage --check $site/index.htm tells why)
Cannot open input file $site/index.htm: No such file or directory" ] ||
    fail "$log: $(cat "$log")"
  [ "$(grep -c "^$date " "$log")" -eq 2 ] || fail "$log has no dates: $(cat "$log")"
  rm -f "$site/index.tmp"
}

# The systemd-run line that checks a page under the unit's sandbox gives
# the unit's own settings of what a run sees, and each of them.
check_sandbox_line() {
  unit=$(dirname "$0")/../packaging/systemd/calpage@.service.in
  recipe=$(grep '^\$(command -v sudo) systemd-run .* --check ' "$1") ||
    fail "no systemd-run --check line in $1"
  manual_text "$2" | grep -qxF -- "${recipe#'$(command -v sudo) '}" ||
    fail "the manual's systemd-run line is not the README's: $recipe"
  for setting in ProtectSystem ReadWritePaths PrivateTmp; do
    value=$(sed -n "s/^$setting=//p" "$unit")
    [ -n "$value" ] || fail "the unit sets no $setting="
    case $recipe in
      *"-p $setting=$value "* | *"-p '$setting=$value' "*) ;;
      *) fail "the systemd-run line does not give $setting=$value: $recipe" ;;
    esac
  done
}

# The manual page: its sections and messages; the README's crontab lines
# are the manual's; the line that keeps a log, run as cron runs it, logs a
# dated line naming a page with no closed block, one naming a failure,
# and nothing for a renewed page. The Windows build's manual renders too.
check_man() {
  check_manual "$1" "Cannot lock output file" "Cannot keep the owner of"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES \
                 DIAGNOSTICS EXAMPLES "DAILY RUNS" "WHY A PAGE IS NOT UPDATED" \
                 NOTES; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}$" "$1" || fail "no $section section"
  done
  grep '^1 0 \* \* \* ' "$2" > /dev/null || fail "no crontab lines in $2"
  grep '^1 0 \* \* \* ' "$2" | while IFS= read -r line; do
    manual_text "$1" | grep -qxF -- "$line" || fail "not in the manual: $line"
  done
  logged=$(grep '^1 0 \* \* \* .*calpage.*\.log' "$2") ||
    fail "no crontab line in $2 keeps a log"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/log"
  printf '%s\n' "$logged" | while IFS= read -r line; do
    check_log_line "$line" "$3" "$work"
    rm -f "$work/log/"*
  done
  # A system user's job, whose home and /var/log it may not write: the
  # log that root makes once as the README says takes its line. Its run
  # is a copy of calpage's that every user may run, in a folder of its
  # user's.
  chmod 0755 "$work" "$work/log"
  why=$(cannot_act_as daemon "$work")
  if [ -n "$why" ]; then
    left_out "the crontab line as the system user daemon: $why"
  else
    made=$(sed -n 's/^.*`\(install -o www-data [^`]*\)`.*$/\1/p' "$2" |
           sed "s/www-data/daemon/g; s|/var/log/|$work/log/|")
    [ -n "$made" ] || made=$(tr '\n' ' ' < "$2" |
           sed -n 's/^.*`\(install -o www-data[^`]*\)`.*$/\1/p' |
           sed "s/www-data/daemon/g; s|/var/log/|$work/log/|")
    [ -n "$made" ] || fail "$2 does not say how root makes a system user's log"
    site=$work/daemon
    mkdir "$site" "$site/bin"
    cp "$3" "$site/bin/calpage"
    chmod 0755 "$site/bin/calpage"
    chown daemon "$site"
    sh -c "$made" || fail "$made failed"
    mkdir "$site/log"
    mv "$work/log/calpage-daemon.log" "$site/log/" ||
      fail "$made made no $work/log/calpage-daemon.log"
    printf '%s\n' "$logged" | while IFS= read -r line; do
      check_log_line "$line" "$site/bin/calpage" "$site" daemon
    done
    echo "the log line logs for root and for the system user daemon"
  fi
  check_sandbox_line "$2" "$1"
  # The first crontab line, as cron runs it, prints and fails only for a
  # page that was not renewed.
  first=$(grep -m 1 '^1 0 \* \* \* ' "$2")
  case $first in
    *--distinct-status*) ;;
    *) fail "the first crontab line in $2 is not the --distinct-status one: $first" ;;
  esac
  printf '<!-- Insert Calender Below -->\nold\n<!-- Insert Calender Above -->\n' \
    > "$work/index.htm"
  out=$(run_crontab_line "$first" "$3" "$work" 2>&1) && status=0 || status=$?
  [ "$status" -eq 0 ] && [ -z "$out" ] ||
    fail "$first, on a page it renews: status $status, \"$out\""
  printf '<p>\n' > "$work/index.htm"
  out=$(run_crontab_line "$first" "$3" "$work" 2>&1) && status=0 || status=$?
  [ "$status" -eq 2 ] &&
    [ "$out" = "No block closed in $work/index.htm (calpage --check $work/index.htm tells why)" ] ||
    fail "$first, on a page with no block: status $status, \"$out\""
  check_manual "$4"
  echo "both manuals render without warnings and document every message; the README's crontab lines are the manual's, the first renews in silence, and the log line logs what it should"
}

# What a plain install into the build folder left there for its
# uninstall, which the tests' own installs and packages must leave alone.
user_manifest() {
  if [ -f "$1/install_manifest.txt" ]; then
    cksum < "$1/install_manifest.txt"
  else
    echo none
  fi
}

# The README's uninstall line, for an install to /usr/local, run on the
# install in prefix (its files listed as the install's manifest lists
# them): it leaves no file of calpage's, and no folder that only calpage
# used.
check_uninstall() {
  readme=$(dirname "$0")/../README.md
  line=$(grep "^\$(command -v sudo) xargs .*install_manifest\.txt" "$readme") ||
    fail "no uninstall line in the README"
  find "$1" ! -type d > "$1.manifest"
  command=$(printf '%s\n' "$line" |
            sed "s|\$(command -v sudo) ||g; s|build-install/install_manifest.txt|$1.manifest|; s|/usr/local|$1|g")
  sh -c "$command" || fail "the uninstall line failed: $command"
  rm -f "$1.manifest"
  left=$(find "$1" ! -type d -o -name '*calpage*' | tr '\n' ' ')
  [ -z "$left" ] || fail "the uninstall line leaves $left"
  echo "the README's uninstall line removes every file and calpage's own folder"
}

check_install() {
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  manifest=$(user_manifest "$1")
  cmake --install "$1" --prefix "$prefix" --component calpage > /dev/null
  [ "$(user_manifest "$1")" = "$manifest" ] || fail "install_manifest.txt was rewritten"
  [ -x "$prefix/bin/calpage" ] || fail "no bin/calpage"
  check_runs "$prefix/bin/calpage"
  check_documents "$prefix"
  check_units "$prefix" "$prefix/bin/calpage"
  # The lintian override is the Debian package's alone.
  [ ! -e "$prefix/share/lintian" ] || fail "install puts share/lintian"
  if [ -n "${2:-}" ]; then
    verify_units "$prefix" "$2"
    echo "systemd-analyze verify passes the installed units"
    check_exposure "$prefix" "$2"
  fi
  echo "install puts the binary, the gzipped manual, the documents and the units"
  check_uninstall "$prefix"
}

check_package() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  manifest=$(user_manifest "$1")
  (cd "$1" && cpack -G DEB -B "$work" > /dev/null)
  [ "$(user_manifest "$1")" = "$manifest" ] || fail "install_manifest.txt was rewritten"
  deb=$(ls "$work"/*.deb)
  # lintian reads the package while the rest is checked.
  if [ -n "${2:-}" ]; then
    "$2" --fail-on error,warning,info,pedantic -I --pedantic "$deb" \
      > "$work/lintian.out" 2>&1 &
    lintian_job=$!
  fi
  dpkg-deb --info "$deb" | grep -q "Package: calpage" || fail "package name"
  dpkg-deb --extract "$deb" "$work/root"
  check_runs "$work/root/usr/bin/calpage"
  check_documents "$work/root/usr"
  check_units "$work/root/usr" /usr/bin/calpage
  [ -f "$work/root/usr/share/lintian/overrides/calpage" ] ||
    fail "no lintian override in the package"
  dpkg-deb --field "$deb" Maintainer | grep -q '^the calpage developers <' ||
    fail "maintainer: $(dpkg-deb --field "$deb" Maintainer)"
  ! dpkg-deb --field "$deb" Maintainer | grep -q 'example\.' ||
    fail "maintainer: $(dpkg-deb --field "$deb" Maintainer)"
  check_removal "$deb" "$work"
  if [ -n "${2:-}" ]; then
    wait "$lintian_job" || fail "lintian: $(cat "$work/lintian.out")"
    report=$(grep -v 'running with root privileges' "$work/lintian.out" || true)
    [ -z "$report" ] || fail "lintian: $report"
    echo "lintian --pedantic -I finds nothing that is not overridden"
  fi
  echo "$(basename "$deb") holds the binary, manual, documents and units; the binary runs"
}

# Removing the package disables every enabled calpage timer, and no other
# one; an upgrade disables none. The package's prerm runs on a system tree
# of its own (DPKG_ROOT), in which systemctl --root enables the timers.
check_removal() {
  deb=$1
  root=$2/system
  dpkg-deb --control "$deb" "$2/control"
  [ -x "$2/control/prerm" ] || fail "no prerm"
  dpkg-deb --extract "$deb" "$root"
  printf '[Timer]\nOnCalendar=daily\n[Install]\nWantedBy=timers.target\n' \
    > "$root/usr/lib/systemd/system/other.timer"
  wants=$root/etc/systemd/system/timers.target.wants
  timers="calpage@$(systemd-escape --path /var/www/html/index.htm).timer
calpage@$(systemd-escape --path /srv/site/index.htm).timer"
  # shellcheck disable=SC2086
  systemctl --root="$root" enable $timers other.timer > /dev/null 2>&1 ||
    fail "systemctl --root cannot enable the timers"
  [ "$(ls "$wants" | wc -l)" -eq 3 ] || fail "timers not enabled: $(ls "$wants")"
  DPKG_ROOT=$root "$2/control/prerm" upgrade || fail "prerm upgrade failed"
  [ "$(ls "$wants" | wc -l)" -eq 3 ] || fail "an upgrade disabled a timer"
  DPKG_ROOT=$root "$2/control/prerm" remove || fail "prerm remove failed"
  [ "$(ls "$wants")" = other.timer ] || fail "after prerm remove: $(ls "$wants")"
  # apt purge, which the README gives, runs the postrm for remove and purge.
  for step in remove purge; do
    DPKG_ROOT=$root "$2/control/postrm" "$step" || fail "postrm $step failed"
  done
  echo "removing the package disables its timers and leaves the others"
}

# The text of each /tr "..." in the schtasks lines of a file, once each,
# as schtasks receives it: \" stands for ".
task_commands() {
  sed -n 's/^.*schtasks \/create .*\/tr "\(\([^"\\]\|\\.\)*\)".*$/\1/p' "$1" |
    tr -d '\r' | sed 's/\\"/"/g' | sort -u
}

# A Linux path as Wine's drive Z: shows it.
windows_path() {
  printf 'Z:%s' "$1" | tr / '\\'
}

# The text with each C:\ in it standing for the folder "$root/C".
on_drive() {
  drive=$(windows_path "$root/C")'\' text=$1 awk 'BEGIN {
    text = ENVIRON["text"]; out = ""
    while ((at = index(text, "C:\\")) > 0) {
      out = out substr(text, 1, at - 1) ENVIRON["drive"]
      text = substr(text, at + 3)
    }
    print out text
  }'
}

# Runs a task's command line through Wine's cmd, with C:\ standing for the
# folder "$root/C", and prints cmd's status.
run_task_command() {
  command=$1
  shift
  drive=$(windows_path "$root/C")'\' command=$command awk 'BEGIN {
    text = ENVIRON["command"]; out = ""
    while ((at = index(text, "C:\\")) > 0) {
      out = out substr(text, 1, at - 1) ENVIRON["drive"]
      text = substr(text, at + 3)
    }
    printf "@%s\r\n", out text
  }' > "$root/task.cmd"
  (cd "$root" && "$@" cmd /c task.cmd > "$root/task.out" 2>&1) && echo 0 || echo $?
}

# A log of --log runs: each line the local date and time in ISO form, then
# the message; the lines' messages are the arguments after the log's name.
check_log() {
  log=$1
  shift
  [ -f "$log" ] || fail "no $log"
  date='[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] '
  [ "$(tr -d '\r' < "$log" | grep -c "^$date")" -eq $# ] ||
    fail "$log: not $# lines, each dated in ISO form: $(cat "$log")"
  expected=$(printf '%s\n' "$@")
  # A failure's line ends with the system's reason, which is left out.
  [ "$(tr -d '\r' < "$log" | sed "s/^$date//; s/^\(Cannot .*\): [^:]*$/\1/")" = "$expected" ] ||
    fail "$log: $(cat "$log")"
  crlf=$(grep -c "$(printf '\r')\$" "$log" || true)
  [ "$crlf" -eq $# ] || fail "$log: $crlf of $# lines end in CR LF"
}

# README.txt's try-it step, its command lines typed as they stand in a
# Command Prompt in the unpacked folder: the sample page gets this month's
# table, today in red, and keeps every other line of examples/index.htm.
check_try_it() {
  dir=$1
  shift
  lines=$(tr -d '\r' < "$dir/README.txt" |
          sed -n '/^Try it$/,/^What it does$/s/^    \(.*\)$/\1/p')
  printf '%s\n' "$lines" | grep -q '^calpage.exe example.htm$' ||
    fail "README.txt's try-it step does not renew example.htm: $lines"
  sample=$(dirname "$0")/../examples/index.htm
  cp -p "$dir/example.htm" "$dir/example.orig"
  tr -d '\r' < "$dir/example.htm" | cmp -s - "$sample" ||
    fail "example.htm is not examples/index.htm"
  printf '%s\n' "$lines" | sed 's/$/\r/' > "$dir/try-it.cmd"
  (cd "$dir" && "$@" cmd /c try-it.cmd > "$dir/try-it.out" 2>&1) || true
  day=$(date +%-d)
  grep -q "<font color=FF0000>$day</font>" "$dir/example.htm" ||
    fail "the try-it step did not put today in red: $(cat "$dir/try-it.out")"
  grep -q 'a run renews the page' "$dir/try-it.out" ||
    fail "the try-it step's check says: $(cat "$dir/try-it.out")"
  outside() { tr -d '\r' < "$1" | sed '/^<!-- Insert Calender Below/,/^<!-- Insert Calender Above/d'; }
  [ "$(outside "$dir/example.htm")" = "$(outside "$sample")" ] ||
    fail "the try-it step changed example.htm outside its block"
  mv "$dir/example.orig" "$dir/example.htm"
  rm "$dir/try-it.cmd" "$dir/try-it.out"
  echo "README.txt's try-it step renews example.htm as typed"
}

# Runs, as the way HOW names, calpage on the page TARGET:
#   run_page HOW TARGET EMULATOR...
# script: calpage-task.cmd PAGE, which Wine starts through its cmd, as
# Windows starts a script; task: calpage.exe --log PAGE, as Task Scheduler
# starts it, without cmd. Prints the status.
run_page() {
  how=$1
  target=$2
  shift 2
  case $how in
    script) set -- "$@" "$(windows_path "$program/calpage-task.cmd")" "$target" ;;
    task) set -- "$@" "$program/calpage.exe" --log "$target" ;;
  esac
  (cd "$root" && "$@" > "$root/task.out" 2>&1) && echo 0 || echo $?
}

# Page names that cmd's rules would spoil, each page in its folder and
# without a block, are logged by name, dated, in calpage.log beside it,
# both ways. Wine's cmd drops a % from a script's arguments (Windows' cmd
# keeps it), so that name goes the way tasks take now alone.
check_task_names() {
  dir=$1
  shift
  cp "$dir/calpage-task.cmd" "$dir/calpage.exe" "$program/"
  while IFS='|' read -r how folder name; do
    mkdir -p "$root/C/$folder"
    printf '<p>\r\n' > "$root/C/$folder/$name"
    rm -f "$root/C/$folder/calpage.log"
    target=$(windows_path "$root/C/$folder")\\$name
    status=$(run_page "$how" "$target" "$@")
    [ "$status" -eq 2 ] || fail "$how, $folder\\$name: status $status: $(cat "$root/task.out")"
    check_log "$root/C/$folder/calpage.log" "No block closed in $target (calpage --check $target tells why)"
    echo "$how: calpage.log keeps $folder\\$name"
  done <<'NAMES'
script|日記|日記.htm
script|R&D (1) Site|index.htm
script|a ^b! c|index.htm
task|R&D (100%) Site|index.htm
task|日記|日記.htm
task|a ^b! c|index.htm
NAMES
}

# The task's action as Task Scheduler starts it: its <Command> with its
# <Arguments>, in its <WorkingDirectory>, C:\ standing for "$root/C",
# renews the page and logs a page with no block beside it.
check_task_action() {
  dir=$1
  shift
  xml=$(iconv -f UTF-16 -t UTF-8 "$dir/calpage-task.xml" | tr -d '\r')
  field() { printf '%s\n' "$xml" | sed -n "s|^ *<$1>\\(.*\\)</$1>\$|\\1|p"; }
  unix() { printf '%s' "$1" | sed "s|^\"||; s|\"\$||; s|^C:|$root/C|" | tr '\\' /; }
  command=$(unix "$(field Command)")
  folder=$(unix "$(field WorkingDirectory)")
  arguments=$(on_drive "$(field Arguments)")
  [ -d "$folder" ] || fail "the task's working directory $(field WorkingDirectory) is not calpage's folder"
  [ -f "$command" ] || fail "the task's command $(field Command) is not in calpage's folder"
  eval "set -- \"\$@\" \"\$command\" $arguments"
  printf '<!-- Insert Calender Below -->\r\nold\r\n<!-- Insert Calender Above -->\r\n' \
    > "$site/index.htm"
  rm -f "$site/calpage.log"
  (cd "$folder" && "$@" > "$root/task.out" 2>&1) && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "the task's action: status $status: $(cat "$root/task.out")"
  grep -q '<table><tr>' "$site/index.htm" || fail "the task's action did not renew the page"
  printf '<p>\r\n' > "$site/index.htm"
  (cd "$folder" && "$@" > "$root/task.out" 2>&1) && status=0 || status=$?
  [ "$status" -eq 2 ] || fail "the task's action, no block: status $status"
  check_log "$site/calpage.log" "No block closed in $page (calpage --check $page tells why)"
  echo "the task's action, in its working directory, renews the page and logs one it does not"
}

# The Windows download: its files, Windows' line ends, a stripped program
# renewing a page under the emulator, and the recipes of both READMEs for
# Task Scheduler: each /tr command line, run by Wine's cmd, hands the page
# to calpage-task.cmd as one argument and that script hands it on to
# calpage.exe; the script gives calpage's status under --distinct-status
# and writes each message, dated, to calpage.log beside the page. The task
# to import is one Wine's Task Scheduler takes.
check_zip() {
  build=$1
  objdump=$2
  probe=$3
  readme=$4
  shift 4
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  manifest=$(user_manifest "$build")
  (cd "$build" && cpack -G ZIP -B "$work" > /dev/null)
  [ "$(user_manifest "$build")" = "$manifest" ] || fail "install_manifest.txt was rewritten"
  zip=$(ls "$work"/calpage-*-win32.zip)
  # One folder, the one the recipes name.
  folders=$(unzip -Z1 "$zip" | sed 's|/.*$||' | sort -u | tr '\n' ' ')
  [ "$folders" = "calpage " ] || fail "the zip unpacks to: $folders"
  listing=$(unzip -Z1 "$zip" | sed 's|^[^/]*/||' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$listing" = "CHECKLIST.txt LICENSE.txt README.txt calpage-task.cmd calpage-task.xml calpage.exe calpage.html example.htm " ] ||
    fail "the zip holds: $listing"
  unzip -q "$zip" -d "$work/unpacked"
  dir=$work/unpacked/calpage
  grep -q 'C:\\Program Files\\calpage' "$dir/README.txt" ||
    fail "README.txt does not name C:\\Program Files\\calpage"
  for text in README.txt CHECKLIST.txt LICENSE.txt calpage-task.cmd example.htm; do
    lines=$(wc -l < "$dir/$text")
    crlf=$(grep -c "$(printf '\r')\$" "$dir/$text" || true)
    [ "$lines" -eq "$crlf" ] || fail "$text: $crlf of $lines lines end in CR LF"
  done
  # The checklist's commands paste as they stand: an indented line is a
  # command alone, and each expected result is a line of its own.
  commands=$(tr -d '\r' < "$dir/CHECKLIST.txt" | grep '^    ')
  ! printf '%s\n' "$commands" | grep -q 'expect\|   (' ||
    fail "a CHECKLIST.txt command carries its result: $commands"
  [ "$(tr -d '\r' < "$dir/CHECKLIST.txt" | grep -c '^expect: ')" -ge 10 ] ||
    fail "CHECKLIST.txt gives too few expected results"
  head -c 2 "$dir/calpage-task.xml" | od -An -tx1 | grep -q 'ff fe' ||
    fail "calpage-task.xml is not UTF-16 with its byte-order mark"
  grep -q '<h2>' "$dir/calpage.html" || fail "calpage.html is no manual"
  for word in "Task Scheduler" "calpage-task.cmd" "DACL"; do
    grep -q "$word" "$dir/calpage.html" || fail "calpage.html does not speak of $word"
  done
  for word in cron crontab systemd /usr/ "symbolic link is followed"; do
    ! grep -qi "$word" "$dir/calpage.html" || fail "calpage.html speaks of $word"
  done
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
  # Started with no argument from a script, its console not its own, it
  # says how it is used and does not wait for a key.
  (cd "$work" && timeout 60 "$@" cmd /c "$(windows_path "$dir/calpage.exe")" \
     < /dev/null > "$work/out" 2>&1) && status=0 || status=$?
  [ "$status" -eq 1 ] || fail "calpage.exe with no argument: status $status: $(cat "$work/out")"
  grep -q '^Usage is .*calpage.exe \[HTML-file\] {URL}' "$work/out" ||
    fail "calpage.exe with no argument printed: $(cat "$work/out")"
  check_try_it "$dir" "$@"

  root=$work/task
  program="$root/C/Program Files/calpage"
  site="$root/C/My Site"
  mkdir -p "$program" "$site"
  page=$(windows_path "$site")'\index.htm'
  commands=$( (task_commands "$dir/README.txt"; task_commands "$readme") | sort -u)
  [ "$(printf '%s\n' "$commands" | grep -c .)" -ge 1 ] || fail "no schtasks /tr in the READMEs"
  [ "$(task_commands "$dir/README.txt")" = "$(task_commands "$readme")" ] ||
    fail "README.txt and README.md schedule different commands"
  printf '%s\n' "$commands" | while IFS= read -r command; do
    # How the command line is split: an argument-printing program in
    # calpage.exe's place.
    cp "$probe" "$program/calpage.exe"
    status=$(run_task_command "$command" "$@")
    [ "$status" -eq 2 ] || fail "$command: status $status"
    [ "$(tr -d '\r' < "$root/task.out")" = "$(printf '[--log]\n[%s]' "$page")" ] ||
      fail "$command gives calpage.exe: $(cat "$root/task.out")"

    # The real program: renewed, no block, no page.
    cp "$dir/calpage.exe" "$program/"
    rm -f "$site/calpage.log"
    printf '<!-- Insert Calender Below -->\r\nold\r\n<!-- Insert Calender Above -->\r\n' \
      > "$site/index.htm"
    status=$(run_task_command "$command" "$@")
    [ "$status" -eq 0 ] || fail "a renewed page: status $status: $(cat "$root/task.out")"
    grep -q '<table><tr>' "$site/index.htm" || fail "the task did not renew the page"
    [ ! -s "$site/calpage.log" ] || fail "a renewed page logged: $(cat "$site/calpage.log")"
    [ ! -s "$root/task.out" ] || fail "a renewed page printed: $(cat "$root/task.out")"
    printf '<p>\r\n' > "$site/index.htm"
    status=$(run_task_command "$command" "$@")
    [ "$status" -eq 2 ] || fail "no block: status $status"
    rm "$site/index.htm"
    status=$(run_task_command "$command" "$@")
    [ "$status" -eq 1 ] || fail "no page: status $status"
    check_log "$site/calpage.log" "No block closed in $page (calpage --check $page tells why)" "Cannot open input file $page"
    printf 'the task command %s works under the cmd of Wine\n' "$command"
  done
  check_task_names "$dir" "$@"

  # Wine's Task Scheduler takes the task, its settings at least.
  task=calpage-test-$$
  (cd "$dir" && "$@" schtasks /create /xml calpage-task.xml /tn "$task" > /dev/null 2>&1) ||
    fail "schtasks /create /xml calpage-task.xml fails"
  stored=$( (cd "$dir" && "$@" cmd /c type "C:\\windows\\system32\\tasks\\$task") |
           tr -d '\r\000')
  (cd "$dir" && "$@" schtasks /delete /tn "$task" /f > /dev/null 2>&1) || true
  printf '%s\n' "$stored" | grep -q '<StartWhenAvailable>true</StartWhenAvailable>' ||
    fail "the imported task does not catch up a missed start: $stored"
  # Wine stores the task's action as <Exec/> alone: the zip's own task
  # shows what Task Scheduler starts.
  check_task_action "$dir" "$@"
  echo "$(basename "$zip") holds $listing; its calpage.exe renews a page"
}

# The Wine prefixes the Windows tests run in are for 32-bit Windows: the
# suite's own (PREFIX, or the one beside it that run-under-wine chose),
# and the one made in place of a 64-bit prefix, which is left as it was.
check_wine_prefix() {
  run=$1
  probe=$2
  suite=$3
  for made in "$suite" "$suite-win32"; do
    [ ! -f "$made/system.reg" ] || break
  done
  [ "$(sed -n 's/^#arch=//p' "$made/system.reg" 2> /dev/null)" = win32 ] ||
    fail "the suite's Wine prefix $made is not for 32-bit Windows"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/wine"
  printf 'WINE REGISTRY Version 2\n\n#arch=win64\n' > "$work/wine/system.reg"
  cp "$work/wine/system.reg" "$work/win64.reg"
  output=$("$run" "$work/wine" "$probe" one 2>&1) && status=0 || status=$?
  output=$(printf '%s' "$output" | tr -d '\r')
  [ "$status" -eq 2 ] && [ "$output" = "[one]" ] ||
    fail "beside a 64-bit prefix the program gave $status: $output"
  cmp -s "$work/wine/system.reg" "$work/win64.reg" || fail "the 64-bit prefix was changed"
  [ "$(ls -A "$work/wine")" = system.reg ] || fail "the 64-bit prefix was written: $(ls -A "$work/wine")"
  [ "$(sed -n 's/^#arch=//p' "$work/wine-win32/system.reg" 2> /dev/null)" = win32 ] ||
    fail "no 32-bit prefix beside the 64-bit one"
  WINEPREFIX=$work/wine-win32 wineserver -k 2> /dev/null || true
  echo "the Wine prefixes are for 32-bit Windows; a 64-bit one is left alone"
}

case "$1" in
  man) check_man "$2" "$3" "$4" "$5" ;;
  install) check_install "$2" "${3:-}" ;;
  service) check_service "$2" "$3" "$4" ;;
  package) check_package "$2" "${3:-}" ;;
  zip) shift; check_zip "$@" ;;
  wine-prefix) check_wine_prefix "$2" "$3" "$4" ;;
  *) fail "unknown check $1" ;;
esac
if [ -n "$left_out" ]; then
  echo "skipped, the rest passed; left out: $left_out"
  exit 77
fi
