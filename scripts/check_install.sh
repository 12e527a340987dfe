#!/bin/sh
# Checks the installed tree as a user of the library meets it: installs a
# build into a scratch prefix, builds examples/print_job.c against that
# prefix through pkg-config and through find_package(wplxnet), and prints a
# file with each build on the installed wplx-printer-sim, checking that the
# simulator received every byte.
#
# Usage: scripts/check_install.sh [BUILD_DIR]   (default: build)
# The simulator listens on WPLXNET_CHECK_ADDRESS (default 127.0.6.200).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
address=${WPLXNET_CHECK_ADDRESS:-127.0.6.200}

work=$(mktemp -d "${TMPDIR:-/tmp}/wplxnet-install.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@" >"$work/last.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
    sed 's/^/    /' "$work/last.log"
  fi
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

library=$(find "$prefix" -name libwplxnet.so -type f | head -n 1)
libdir=$(dirname "$library")
check "library installed" test -f "$library"
check "header installed" test -f "$prefix/include/wplxnet.h"
check "pkg-config file installed" test -f "$libdir/pkgconfig/wplxnet.pc"
check "CMake package installed" test -f "$libdir/cmake/wplxnet/wplxnetConfig.cmake"
check "wplx installed" test -x "$prefix/bin/wplx"
check "wplx-printer-sim installed" test -x "$prefix/bin/wplx-printer-sim"
check "manual pages installed" test -f "$prefix/share/man/man1/wplx.1" -a \
  -f "$prefix/share/man/man1/wplx-printer-sim.1"
# Every call of the header has a section 3 page of its name, and the page
# it leads to exists.
man3=$prefix/share/man/man3
check "library overview page installed" test -f "$man3/wplxnet.3"
missing_pages() {
  for call in $(sed -n 's/^XPRN_API [^(]*[ *]\(XPRN_[A-Za-z0-9_]*\)(.*/\1/p' "$prefix/include/wplxnet.h"); do
    page=$man3/$call.3
    [ -f "$page" ] || { echo "no page for $call"; return 1; }
    target=$(sed -n 's|^\.so man3/||p' "$page")
    [ -z "$target" ] || [ -f "$man3/$target" ] || { echo "$call leads to missing $target"; return 1; }
  done
}
check "a manual page for every call" missing_pages
if command -v man >/dev/null 2>&1; then
  check "man 3 XPRN_DataWrite finds its page" sh -c \
    "MANPATH='$prefix/share/man' MANWIDTH=80 man 3 XPRN_DataWrite 2>/dev/null | grep -q XPRN_DATAWRITE_PARTIAL"
fi
check "pkg-config names the scratch prefix" \
  sh -c "PKG_CONFIG_PATH='$libdir/pkgconfig' pkg-config --variable=prefix wplxnet | grep -qx '$prefix'"

# The example, built both ways against the installed tree only.
cflags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags wplxnet)
libs=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --libs wplxnet)
# shellcheck disable=SC2086
check "example builds through pkg-config" \
  cc -std=c99 -Wall -Werror $cflags "$top/examples/print_job.c" $libs \
  -Wl,-rpath,"$libdir" -o "$work/print_job_pkgconfig"
# A host built against the 1.0 header binds to the 1.0 calls only, and the
# current library serves it unchanged.
# shellcheck disable=SC2086
check "a 1.0 host builds against the 1.0 header" \
  cc -std=c99 -Wall -Werror -I"$top/tests/host_1_0" "$top/tests/host_1_0/print_job.c" $libs \
  -Wl,-rpath,"$libdir" -o "$work/print_job_1_0"
check "the 1.0 host asks only for VERS_1.0" sh -c \
  "objdump -T '$work/print_job_1_0' | grep XPRN_ | grep -v 'VERS_1.0)' | grep . && exit 1;
   objdump -T '$work/print_job_1_0' | grep -q 'VERS_1.0) *XPRN_Init'"
check "the installed header says its version" \
  sh -c "grep -q '^#define WPLXNET_VERSION \"$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion wplxnet)\"' '$prefix/include/wplxnet.h'"
check "example configures through find_package" \
  cmake -S "$top/examples" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix"
check "example builds through find_package" cmake --build "$work/example-build"

# The installed simulator, keeping what it receives in a file.
received=$work/received.prn
"$prefix/bin/wplx-printer-sim" --address "$address" --data "$received" \
  --print-rate 100000000 --print-min-ms 0 >"$work/sim.log" 2>&1 &
sim_pid=$!
tries=0
until grep -q "listening on $address:8611" "$work/sim.log" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 50 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "FAILED: wplx-printer-sim did not start on $address:"
    sed 's/^/    /' "$work/sim.log"
    exit 1
  fi
  sleep 0.1
done

document=$work/document.prn
head -c 1500000 /dev/urandom >"$document"
for build_kind in pkgconfig findpackage 1_0; do
  program=$work/print_job_pkgconfig
  [ "$build_kind" = findpackage ] && program=$work/example-build/print_job
  [ "$build_kind" = 1_0 ] && program=$work/print_job_1_0
  : >"$received"
  check "print_job ($build_kind) prints on the simulator" "$program" "$address" "$document"
  check "the simulator received every byte ($build_kind)" cmp "$document" "$received"
done
check "installed wplx reaches the simulator" "$prefix/bin/wplx" info "$address"

echo "install check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
