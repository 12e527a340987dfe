#!/bin/sh
# End-to-end print benchmark: `wplx print` of one file to the simulated
# printer and to the plain C receiver (bench/plain_peer.c), against the
# plain C sender of the same file into the plain receiver; and, as root with
# tc, a print over a link with 50 ms +- 20 ms delay each way.
#   scripts/bench_e2e.sh            1 GiB on loopback, 20 MB over the slow link
#   scripts/bench_e2e.sh --smoke    8 MiB and 1 MB: quick, for CI
# Runs in a network namespace of its own (root) so that nothing clashes.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1
if [ "$(id -u)" -eq 0 ] && [ -z "${WPLX_E2E_INSIDE:-}" ] && unshare -n true 2>/dev/null; then
  WPLX_E2E_INSIDE=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build=${WPLXNET_BENCH_BUILD_DIR:-$top/build-bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWPLXNET_BUILD_TESTS=OFF -DWPLXNET_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target wplx wplx-printer-sim wplxnet-plain >/dev/null
wplx=$build/tools/wplx
sim=$build/sim/wplx-printer-sim
plain=$build/bench/wplxnet-plain
work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${slow_host:-}" ] && ip netns del "$slow_host" 2>/dev/null
  [ -n "${slow_printer:-}" ] && ip netns del "$slow_printer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

if [ $smoke -eq 1 ]; then size_mb=8; slow_mb=1; else size_mb=1024; slow_mb=20; fi
file=$work/job.prn
head -c $((size_mb * 1048576)) /dev/urandom >"$file"

wait_listening() {  # log pid
  i=0
  until grep -q listening "$1" 2>/dev/null; do
    kill -0 "$2" 2>/dev/null || { echo "bench_e2e: server exited: $(cat "$1")" >&2; exit 1; }
    i=$((i + 1)); [ $i -lt 200 ] || { echo "bench_e2e: server did not start" >&2; exit 1; }
    sleep 0.05
  done
}
seconds() {  # command...: its wall time in seconds
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/err" || { echo "bench_e2e: failed: $* $(cat "$work/err")" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

# Ready and done at once, like the plain receiver: the figures are the
# transfer's, not the simulated print time's.
ready='DBS:NO;DOC:5,0,NO;PID:1,00;DSC:NO;'
"$sim" --address 127.0.13.1 --status "$ready" >"$work/sim.log" 2>&1 &
pids="$pids $!"; wait_listening "$work/sim.log" $!
"$plain" serve 127.0.13.2 >"$work/plain.log" 2>&1 &
pids="$pids $!"; wait_listening "$work/plain.log" $!

# Interleaved, three rounds; the median of each.
for round in 1 2 3; do
  seconds "$plain" send 127.0.13.2 "$file" >>"$work/plain.t"
  seconds "$wplx" print 127.0.13.1 "$file" >>"$work/sim.t"
  seconds "$wplx" print 127.0.13.2 "$file" >>"$work/peer.t"
done
median() { sort -n "$1" | sed -n 2p; }
t_plain=$(median "$work/plain.t"); t_sim=$(median "$work/sim.t"); t_peer=$(median "$work/peer.t")
echo "| case | library | baseline | ratio | target |"
echo "| --- | --- | --- | --- | --- |"
printf '| wplx print %d MiB to the plain receiver vs plain C sender | %.2f s | %.2f s | %.2fx | >= 0.9x |\n' \
  $size_mb "$t_peer" "$t_plain" "$(awk -v a="$t_plain" -v b="$t_peer" 'BEGIN { print a / b }')"
printf '| wplx print %d MiB to the simulator vs plain C sender to the plain receiver | %.2f s | %.2f s | %.2fx | >= 0.9x |\n' \
  $size_mb "$t_sim" "$t_plain" "$(awk -v a="$t_plain" -v b="$t_sim" 'BEGIN { print a / b }')"

# The slow link: two namespaces, a veth pair, netem on both ends.
if [ "$(id -u)" -ne 0 ] || ! command -v tc >/dev/null; then
  echo "(slow link skipped: needs root and tc)"
  exit 0
fi
slow_host=wplxe2e-h$$
slow_printer=wplxe2e-p$$
ip netns add "$slow_host"
ip netns add "$slow_printer"
ip link add e2e$$a netns "$slow_host" type veth peer name e2e$$b netns "$slow_printer"
ip -n "$slow_host" addr add 203.0.113.1/24 dev e2e$$a
ip -n "$slow_printer" addr add 203.0.113.2/24 dev e2e$$b
for ns in "$slow_host" "$slow_printer"; do ip -n "$ns" link set lo up; done
ip -n "$slow_host" link set e2e$$a up
ip -n "$slow_printer" link set e2e$$b up
if ! ip netns exec "$slow_host" tc qdisc add dev e2e$$a root netem delay 50ms 20ms 2>/dev/null ||
   ! ip netns exec "$slow_printer" tc qdisc add dev e2e$$b root netem delay 50ms 20ms 2>/dev/null; then
  echo "(slow link skipped: no netem)"
  exit 0
fi
slow_file=$work/slow.prn
head -c $((slow_mb * 1000000)) /dev/urandom >"$slow_file"
ip netns exec "$slow_printer" "$sim" --address 203.0.113.2 --status "$ready" \
  >"$work/slow-sim.log" 2>&1 &
pids="$pids $!"; wait_listening "$work/slow-sim.log" $!
t_slow=$(seconds ip netns exec "$slow_host" "$wplx" print --timeout 120000 203.0.113.2 "$slow_file")
printf '| wplx print %d MB over 50 ms +- 20 ms each way | %.1f s | - | - | <= 10 s (20 MB) |\n' \
  $slow_mb "$t_slow"
