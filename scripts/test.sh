#!/bin/sh
# Builds everything and runs every test.
# As root, the network-namespace and CUPS cases run too; elsewhere they skip
# with their reason. With CI=true a skipped case fails the run, so that the
# root-only cases cannot silently drop out.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_test_packages
build=${WPLXNET_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
cd "$build"
log=$build/ctest-output.txt
# The tools under test keep their cache files under the home folder: give
# them one of the build's own, so that a test run leaves the real home as
# it was.
export HOME="$build/test-home" XDG_CACHE_HOME="$build/test-home/.cache"
rm -rf "$HOME" && mkdir -p "$XDG_CACHE_HOME"
status=0
run_ctest() {
  ctest --output-on-failure -j "$(jobs_for_tests)" --timeout 300
}
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  # As root the suite runs in a network namespace of its own: its loopback
  # printers and test networks can clash with nothing on this machine, and
  # no packet of theirs can leave it.
  unshare -n sh -c 'ip link set lo up && ctest --output-on-failure -j "$1" --timeout 300' sh "$(jobs_for_tests)" 2>&1 | tee "$log" || status=1
else
  run_ctest 2>&1 | tee "$log" || status=1
fi
# tee hides ctest's own exit status; the summary line tells it.
grep -q '^100% tests passed' "$log" || status=1
# Skipped cases and why, from each case's own output (ctest shows only
# their names).
skipped=$(grep -c '(Skipped)' "$log" || true)
if [ "$skipped" -gt 0 ]; then
  echo "$skipped cases skipped; their reasons:"
  awk '/: Skipped$/ { take = 1; next }
       /^\[  SKIPPED \]/ { take = 0 }
       take && NF { print; take = 0 }' "$build/Testing/Temporary/LastTest.log" |
    sort | uniq -c | sort -rn | sed 's/^ */  /; s/^\(  [0-9]*\) /\1 x /'
fi
if [ "${CI:-}" = "true" ] && grep -q '(Skipped)' "$log"; then
  echo "CI: these cases were skipped but must run here:" >&2
  grep '(Skipped)' "$log" >&2
  status=1
fi
exit $status
