#!/bin/sh
# A build given the user's own warning flags keeps every guarantee: the
# feature checks answer as they do for a plain build (with -Werror and
# conversion warnings, and with Debian's dpkg-buildflags), the tool builds
# clean with those flags, and the binary keeps a page's access control
# list.
#   build_flags_test.sh SOURCE_DIR GENERATOR
set -eu
source_dir=$1
generator=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'FAIL: %s\n' "$*"
  exit 1
}

# Configures a build with the given flags, beside the others.
configure() {
  build=$work/$1
  shift
  cmake -S "$source_dir" -B "$build" -G "$generator" -DCALPAGE_TESTS=OFF \
    "$@" > "$build.log" 2>&1 &
}

# The answers of the feature checks of a configured build.
features() {
  grep -E '^CALPAGE_HAVE_[A-Z_]+:INTERNAL=' "$work/$1/CMakeCache.txt" | sort
}
# Waits for the configure job of a build; fails with its log.
configured() {
  wait "$1" || fail "configure $2: $(cat "$work/$2.log")"
}

werror='-Wall -Wextra -Wconversion -Wsign-conversion -Werror'
configure plain
plain_job=$!
configure strict "-DCMAKE_CXX_FLAGS=$werror"
strict_job=$!
if command -v dpkg-buildflags > /dev/null; then
  configure debian "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) -Werror" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  debian_job=$!
fi
configured $plain_job plain
configured $strict_job strict
plain=$(features plain)
strict=$(features strict)
[ "$strict" = "$plain" ] || fail "with $werror the checks say
$strict
where a plain build's say
$plain"
printf '%s\n' "$plain" | grep -q '^CALPAGE_HAVE_XATTR:INTERNAL=1$' ||
  fail "no extended-attribute calls found: $plain"
if [ -n "${debian_job:-}" ]; then
  configured $debian_job debian
  debian=$(features debian)
  [ "$debian" = "$plain" ] || fail "with dpkg-buildflags the checks say
$debian"
fi

cmake --build "$work/strict" --target calpage > "$work/strict-build.log" 2>&1 ||
  fail "the tool does not build with $werror: $(cat "$work/strict-build.log")"

# The strict build's binary on a page that only the owner and one named
# user may read, the owning group shut out.
page=$work/index.htm
printf '<!-- Insert Calender Below -->\nold\n<!-- Insert Calender Above -->\n' > "$page"
chmod 0640 "$page"
setfacl -m u:daemon:r,g::- "$page" || fail "setfacl cannot set an ACL in $work"
before=$(getfacl -cn "$page")
(cd "$work" && "$work/strict/calpage" index.htm) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "the run ended with $status"
grep -q '<table><tr>' "$page" || fail "the page was not renewed"
after=$(getfacl -cn "$page")
[ "$after" = "$before" ] || fail "the ACL was
$before
and is now
$after"
echo "the feature checks ignore warning flags; a -Werror build keeps the ACL"
