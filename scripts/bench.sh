#!/bin/sh
# Builds the library and runs its benchmarks against the plain-socket limit,
# printing one table. A build directory of its own with the default build
# type (RelWithDebInfo: the library as it ships, with symbols for perf), so
# that the figures do not depend on how the test build was configured.
#   scripts/bench.sh            the full run (under a minute)
#   scripts/bench.sh --smoke    one short iteration of every case (CI)
#   scripts/bench.sh --only data
# The end-to-end prints (wplx print of 1 GiB, a print over a slow link) are
# scripts/bench_e2e.sh; --smoke runs its short variant too.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages $BUILD_PACKAGES
build=${WPLXNET_BENCH_BUILD_DIR:-$top/build-bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWPLXNET_BUILD_TESTS=OFF -DWPLXNET_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target wplxnet-bench >/dev/null
if [ "${1:-}" = "--smoke" ]; then
  "$build/bench/wplxnet-bench" "$@"
  exec "$top/scripts/bench_e2e.sh" --smoke
fi
exec "$build/bench/wplxnet-bench" "$@"
