#!/bin/sh
# A tour of libwplxnet with its tools: builds everything, starts a
# simulated printer on a loopback address, finds it, shows who it is,
# prints a document on it, shows the job status and checks that the
# printer received every byte. As root it also builds a small network of
# namespaces (198.51.100.0/24) and finds printers there by broadcast.
# Everything it starts or makes is stopped and removed again on every exit.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
build=${WPLXNET_BUILD_DIR:-$top/build}
address=${WPLXNET_DEMO_ADDRESS:-127.0.6.100}
mac=02-00-00-de-00-01

step() { printf '\n==> %s\n' "$*"; }
# show COMMAND...: prints the command as one would type it, then runs it.
show() {
  line='$'
  for word in "$@"; do
    case $word in
      '' | *[!A-Za-z0-9_./:=@%+,-]*) line="$line '$word'" ;;
      *) line="$line $word" ;;
    esac
  done
  printf '%s\n' "$line"
  "$@"
}

work=""
sim_pid=""
net_sim_pid=""
namespaces=""
cleanup() {
  for pid in $sim_pid $net_sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in $namespaces; do ip netns delete "$ns" 2>/dev/null || true; done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# wait_listening LOG PID TEXT: until the simulator says it serves.
wait_listening() {
  tries=0
  until grep -q "$3" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$2" 2>/dev/null; then
      echo "the simulator did not start:" >&2
      cat "$1" >&2
      exit 1
    fi
    sleep 0.1
  done
}

step "Building (into $build)"
need_packages $BUILD_PACKAGES
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
wplx=$build/tools/wplx
sim=$build/sim/wplx-printer-sim
for program in "$wplx" "$sim"; do
  [ -x "$program" ] || { echo "missing $program after the build" >&2; exit 1; }
done
PATH=$build/tools:$build/sim:$PATH
export PATH

work=$(mktemp -d "${TMPDIR:-/tmp}/wplxnet-demo.XXXXXX")
received=$work/received.prn

step "Starting a simulated printer on $address"
echo "\$ wplx-printer-sim --address $address --mac $mac --model \"PX 100\" --data $received --print-rate 4000000 --print-min-ms 0 &"
wplx-printer-sim --address "$address" --mac "$mac" --model "PX 100" \
  --data "$received" --print-rate 4000000 --print-min-ms 0 >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_listening "$work/sim.log" "$sim_pid" "listening on $address:8611"
cat "$work/sim.log"

step "Finding it"
echo "A broadcast search never reaches printers on loopback addresses, so the"
echo "demo records the printer in an address cache file and lets the library"
echo "check the entry: the printer must answer there with the recorded MAC."
cache=$work/printers.cache
printf '%-575s\n' "IPADDR_CACHE $mac $address DEMO" >"$cache"
show wplx search --method verified --cache "$cache"
show wplx lookup --method verified --cache "$cache" "$mac"

step "Who it is"
show wplx info "$address"

step "Printing a sample document"
document=$work/sample.prn
{
  i=0
  while [ "$i" -lt 2000 ]; do
    printf 'Sample page line %05d: the quick brown fox jumps over the lazy dog.\n' "$i"
    i=$((i + 1))
  done
} >"$work/text"
# A few MiB: the text, then random bytes as a stand-in for raster data.
cat "$work/text" >"$document"
head -c 4000000 /dev/urandom >>"$document"
show wplx print --job-name "demo sample" "$address" "$document"

step "The job status"
show wplx status "$address"

step "Checking what the printer received"
sent=$(wc -c <"$document")
got=$(wc -c <"$received")
if cmp -s "$document" "$received"; then
  echo "the printer received all $got of $sent bytes, unchanged"
else
  echo "MISMATCH: the printer received $got bytes, $sent were sent" >&2
  exit 1
fi

step "Stopping the simulated printer"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "stopped"

step "Broadcast search on a namespace network"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: building network namespaces needs root (ip netns); run the demo as root to see it"
  exit 0
fi
if ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
  echo "skipped: 'ip netns' is not available here (package iproute2)"
  exit 0
fi
host=wplxdemo-host-$$
namespaces=$host
ip netns add "$host"
ip -n "$host" link set lo up
ip -n "$host" link add br0 type bridge
ip -n "$host" addr add 198.51.100.1/24 brd 198.51.100.255 dev br0
ip -n "$host" link set br0 up
for n in 1 2; do
  printer=wplxdemo-printer$n-$$
  namespaces="$namespaces $printer"
  ip netns add "$printer"
  ip -n "$printer" link set lo up
  # Both ends are made inside the namespaces; nothing touches this host's network.
  ip -n "$host" link add "veth$n" type veth peer name eth0 netns "$printer"
  ip -n "$host" link set "veth$n" master br0 up
  ip -n "$printer" addr add "198.51.100.1$n/24" brd 198.51.100.255 dev eth0
  ip -n "$printer" link set eth0 up
done
echo "host namespace $host: br0 198.51.100.1/24"
echo "printers at 198.51.100.11 and 198.51.100.12, each in its own namespace"
wplx-printer-sim \
  --address 198.51.100.11 --netns "/run/netns/wplxdemo-printer1-$$" --model "PX 100" \
  --address 198.51.100.12 --netns "/run/netns/wplxdemo-printer2-$$" --model "PX 200" \
  >"$work/net-sim.log" 2>&1 &
net_sim_pid=$!
wait_listening "$work/net-sim.log" "$net_sim_pid" "listening on 198.51.100.12:8611"
show ip netns exec "$host" "$wplx" search --no-cache --timeout 2000
show ip netns exec "$host" "$wplx" search --no-cache --timeout 2000 --json
show ip netns exec "$host" "$wplx" info 198.51.100.12
echo
echo "done; the namespaces and the simulators are removed on exit"
