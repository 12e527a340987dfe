#!/bin/sh
# Sanitizer builds, each in a build folder of its own:
#   build-asan  everything with AddressSanitizer and UndefinedBehaviorSanitizer
#               (-DWPLXNET_SANITIZE=ON); the whole test suite runs with leak
#               checking on;
#   build-tsan  the threaded tests with ThreadSanitizer (-DWPLXNET_TSAN=ON).
# Any report fails the run. Works from a clean clone; as root it installs
# what is missing.
# Usage: scripts/sanitize.sh [asan|tsan]   (both when no argument)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_test_packages
which=${1:-all}
asan=${WPLXNET_ASAN_DIR:-$top/build-asan}
tsan=${WPLXNET_TSAN_DIR:-$top/build-tsan}
start=$(date +%s)

if [ "$which" = all ] || [ "$which" = asan ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: $asan"
  cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWPLXNET_SANITIZE=ON -DWPLXNET_TSAN=OFF >/dev/null
  cmake --build "$asan"
  # Leaks end the test that made them; a UB report stops the program.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export ASAN_OPTIONS UBSAN_OPTIONS
  # install_tree builds programs of its own against the installed library;
  # a sanitizer-built library cannot be loaded by programs built without
  # the sanitizer, so that check belongs to the ordinary build only.
  # As root, in a network namespace of its own, as scripts/test.sh runs the
  # suite: its loopback printers clash with nothing else on the machine.
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
    (cd "$asan" && unshare -n sh -c 'ip link set lo up && ctest --output-on-failure -j "$1" --timeout 600 -E "^install_tree$"' sh "$(jobs_for_tests)")
  else
    (cd "$asan" && ctest --output-on-failure -j "$(jobs_for_tests)" --timeout 600 -E '^install_tree$')
  fi
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  echo "== ThreadSanitizer: $tsan"
  cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWPLXNET_TSAN=ON -DWPLXNET_SANITIZE=OFF >/dev/null
  cmake --build "$tsan" --target threads_test load_test failure_reason_test
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0
  export TSAN_OPTIONS
  # ThreadSanitizer's memory layout does not bear the address randomisation
  # of some recent kernels ("unexpected memory mapping"): without it, then.
  norandom=""
  if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom="setarch $(uname -m) -R"
  fi
  # The threads test, and the load case that drives links from four threads.
  $norandom "$tsan/tests/threads_test"
  $norandom "$tsan/tests/load_test" --gtest_filter='Load.ThousandLinksAtOnce*'
  # Failure reasons kept per link while two links fail on two threads.
  $norandom "$tsan/tests/failure_reason_test" --gtest_filter='FailureReason.LinksOnSeparateThreads*'
fi

echo "sanitizer runs passed in $(( $(date +%s) - start )) s"
