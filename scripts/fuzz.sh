#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; see fuzz/CMakeLists.txt) in build-fuzz and runs
# each of them for a bounded time, starting from its seed corpus under
# fuzz/corpus/<target>/ (on a copy: the seeds stay as committed). Any
# finding (crash, broken check, leak, timeout, memory limit) fails the run;
# the input that caused it is kept under build-fuzz/fuzz-run/<target>/.
# Works from a clean clone; as root it installs what is missing.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"reply_datagram_fuzzer reply_stream_fuzzer print_status_fuzzer device_id_fuzzer utf_fuzzer address_cache_fuzzer"}

# clang with the fuzzer and sanitizer runtimes, and the symbolizer for
# readable reports. The version is the installed clang's, else Debian 12's.
version=${WPLXNET_CLANG_VERSION:-$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)}
version=${version:-14}
need_packages $BUILD_PACKAGES clang "libclang-rt-$version-dev" "llvm-$version"

build=${WPLXNET_FUZZ_DIR:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWPLXNET_FUZZ=ON -DWPLXNET_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target wplxnet_fuzzers

max_len() {
  case "$1" in
    address_cache_fuzzer) echo 8192 ;;
    print_status_fuzzer|utf_fuzzer) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

symbolizer=$(command -v "llvm-symbolizer-$version" || command -v llvm-symbolizer || true)
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0${symbolizer:+:external_symbolizer_path=$symbolizer}
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS UBSAN_OPTIONS

run=$build/fuzz-run
failed=""
printf '%-24s %12s %10s %8s %14s %s\n' target executions exec/s cover corpus findings
for target in $targets; do
  dir=$run/$target
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  seeds=$top/fuzz/corpus/$target
  [ -d "$seeds" ] && cp "$seeds"/* "$dir/corpus/" 2>/dev/null || true
  before=$(ls "$dir/corpus" | wc -l)
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" >"$dir/log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  cover=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$dir/log" | tail -n 1)
  after=$(ls "$dir/corpus" | wc -l)
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  printf '%-24s %12s %10s %8s %14s %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cover:-?}" "$before->$after" "$findings"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed="$failed $target"
    echo "---- $target failed (exit $status); the end of its log, $dir/log:"
    tail -n 40 "$dir/log"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed" >&2
  exit 1
fi
echo "fuzzing: no findings ($seconds s per target)"
