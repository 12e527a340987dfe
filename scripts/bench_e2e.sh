#!/bin/sh
# End-to-end print benchmark: `wplx print` of one file to the simulated
# printer and to the plain C receiver (bench/plain_peer.c), against the
# plain C sender of the same file into the plain receiver; and, as root, a
# print over a link with 50 ms +- 20 ms delay each way: netem on a veth pair
# where the kernel has it, else the delay line (bench/delay_line/main.c) in
# a namespace between two veth pairs. WPLX_E2E_LINK=delay-line takes the
# delay line even where netem exists.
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
. "$top/scripts/deps.sh"
# shellcheck disable=SC2086
if [ "$(id -u)" -eq 0 ]; then need_packages $BENCH_E2E_PACKAGES; fi
build=${WPLXNET_BENCH_BUILD_DIR:-$top/build-bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWPLXNET_BUILD_TESTS=OFF -DWPLXNET_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target wplx wplx-printer-sim wplxnet-plain wplxnet-delay-line >/dev/null
wplx=$build/tools/wplx
sim=$build/sim/wplx-printer-sim
plain=$build/bench/wplxnet-plain
delay_line=$build/bench/wplxnet-delay-line
work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${slow_host:-}" ] && ip netns del "$slow_host" 2>/dev/null
  [ -n "${slow_printer:-}" ] && ip netns del "$slow_printer" 2>/dev/null
  [ -n "${slow_middle:-}" ] && ip netns del "$slow_middle" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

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
median() { sort -n "$1" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
t_plain=$(median "$work/plain.t"); t_sim=$(median "$work/sim.t"); t_peer=$(median "$work/peer.t")
echo "| case | library | baseline | ratio | target |"
echo "| --- | --- | --- | --- | --- |"
printf '| wplx print %d MiB to the plain receiver vs plain C sender | %.2f s | %.2f s | %.2fx | >= 0.9x |\n' \
  $size_mb "$t_peer" "$t_plain" "$(awk -v a="$t_plain" -v b="$t_peer" 'BEGIN { print a / b }')"
printf '| wplx print %d MiB to the simulator vs plain C sender to the plain receiver | %.2f s | %.2f s | %.2fx | >= 0.9x |\n' \
  $size_mb "$t_sim" "$t_plain" "$(awk -v a="$t_plain" -v b="$t_sim" 'BEGIN { print a / b }')"

# The slow link: the host and the printer in namespaces of their own, on
# 203.0.113.0/24.
if [ "$(id -u)" -ne 0 ]; then
  echo "(slow link skipped: needs root)"
  exit 0
fi
slow_host=wplxe2e-h$$
slow_printer=wplxe2e-p$$
ip netns add "$slow_host"
ip netns add "$slow_printer"
for ns in "$slow_host" "$slow_printer"; do ip -n "$ns" link set lo up; done
host_if=e2e$$a
printer_if=e2e$$b
link=""
# netem on both ends of one veth pair, where the kernel has it.
if [ "${WPLX_E2E_LINK:-}" != delay-line ] && command -v tc >/dev/null; then
  ip link add "$host_if" netns "$slow_host" type veth peer name "$printer_if" netns "$slow_printer"
  if ip -n "$slow_host" link set "$host_if" up && ip -n "$slow_printer" link set "$printer_if" up &&
     ip netns exec "$slow_host" tc qdisc add dev "$host_if" root netem delay 50ms 20ms 2>/dev/null &&
     ip netns exec "$slow_printer" tc qdisc add dev "$printer_if" root netem delay 50ms 20ms 2>/dev/null; then
    link=netem
  else
    ip -n "$slow_host" link del "$host_if"
  fi
fi
# Else the delay line: host <-> middle <-> printer, two veth pairs, the
# middle's two ends read and written by the delay line. Offloads off on all
# four ends, so that every frame is one MTU-sized frame with its checksums
# filled in.
if [ -z "$link" ]; then
  if ! command -v ethtool >/dev/null; then
    echo "(slow link skipped: no netem, and no ethtool for the delay line)"
    exit 0
  fi
  slow_middle=wplxe2e-m$$
  ip netns add "$slow_middle"
  ip -n "$slow_middle" link set lo up
  ip netns exec "$slow_middle" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
  middle_host_if=e2e$$m
  middle_printer_if=e2e$$n
  ip link add "$host_if" netns "$slow_host" type veth peer name "$middle_host_if" netns "$slow_middle"
  ip link add "$printer_if" netns "$slow_printer" type veth peer name "$middle_printer_if" netns "$slow_middle"
  for end in "$slow_host:$host_if" "$slow_printer:$printer_if" \
             "$slow_middle:$middle_host_if" "$slow_middle:$middle_printer_if"; do
    if ! ip netns exec "${end%%:*}" ethtool -K "${end#*:}" tx off sg off tso off gso off gro off \
         >/dev/null; then
      echo "(slow link skipped: no netem, and the veth offloads would not turn off)"
      exit 0
    fi
    ip -n "${end%%:*}" link set "${end#*:}" up
  done
  ip netns exec "$slow_middle" "$delay_line" -d 50 -j 20 "$middle_host_if" "$middle_printer_if" \
    >"$work/delay-line.log" 2>&1 &
  delay_line_pid=$!
  pids="$pids $delay_line_pid"; wait_listening "$work/delay-line.log" $delay_line_pid
  link="delay line"
fi
ip -n "$slow_host" addr add 203.0.113.1/24 dev "$host_if"
ip -n "$slow_printer" addr add 203.0.113.2/24 dev "$printer_if"
ip -n "$slow_printer" addr add 203.0.113.3/24 dev "$printer_if"
slow_file=$work/slow.prn
head -c $((slow_mb * 1000000)) /dev/urandom >"$slow_file"
ip netns exec "$slow_printer" "$sim" --address 203.0.113.2 --status "$ready" \
  >"$work/slow-sim.log" 2>&1 &
pids="$pids $!"; wait_listening "$work/slow-sim.log" $!
ip netns exec "$slow_printer" "$plain" serve 203.0.113.3 >"$work/slow-plain.log" 2>&1 &
pids="$pids $!"; wait_listening "$work/slow-plain.log" $!
# The round trip the link gives: ten status queries, each one datagram
# exchange, after a first one that also resolves the printer's hardware
# address.
seconds ip netns exec "$slow_host" "$wplx" status 203.0.113.2 >/dev/null
t_status=$(seconds sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do "$@" || exit 1; done' sh \
  ip netns exec "$slow_host" "$wplx" status 203.0.113.2)
# wplx print to the simulator against the plain C sender (1 MiB pieces,
# each reply awaited) to the plain receiver, over the same link; taking
# turns, the median of three (one in the smoke run).
if [ $smoke -eq 1 ]; then slow_rounds=1; else slow_rounds=3; fi
round=0
while [ $round -lt $slow_rounds ]; do
  round=$((round + 1))
  seconds ip netns exec "$slow_host" "$plain" send 203.0.113.3 "$slow_file" >>"$work/slow-plain.t"
  seconds ip netns exec "$slow_host" "$wplx" print --timeout 120000 203.0.113.2 "$slow_file" \
    >>"$work/slow-sim.t"
done
t_slow_plain=$(median "$work/slow-plain.t"); t_slow=$(median "$work/slow-sim.t")
printf '| wplx print %d MB over 50 ms +- 20 ms each way (%s) vs plain C sender | %.1f s | %.1f s | %.2fx | <= 10 s (20 MB) |\n' \
  $slow_mb "$link" "$t_slow" "$t_slow_plain" \
  "$(awk -v a="$t_slow_plain" -v b="$t_slow" 'BEGIN { print a / b }')"
printf '(slow link, %s: wplx print %s s; plain sender %s s; wplx status %.0f ms a call, the mean of 10)\n' \
  "$link" "$(sort -n "$work/slow-sim.t" | tr '\n' ' ' | sed 's/ $//')" \
  "$(sort -n "$work/slow-plain.t" | tr '\n' ' ' | sed 's/ $//')" \
  "$(awk -v t="$t_status" 'BEGIN { print t * 100 }')"
if [ -n "${delay_line_pid:-}" ]; then
  kill "$delay_line_pid"
  wait "$delay_line_pid" || true
  sed -n 's/^delay line \(.* -> \)/(delay line \1/p' "$work/delay-line.log" | sed 's/$/)/'
fi
