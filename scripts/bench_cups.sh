#!/bin/sh
# The CUPS backend against CUPS's own socket backend, through one private
# cupsd (its own configuration, folders and ServerBin, never the system's
# CUPS): a raw queue to the plain C printer (bench/plain_peer.c) through
# the wplx backend, and one to a plain TCP sink through the socket backend,
# taking turns, three rounds; the median of each. Timed from the moment lp
# has handed the file over (it is spooled) until the job has completed, so
# that the figure is the backend's transfer, not the spooling.
#   scripts/bench_cups.sh            256 MiB per job
#   scripts/bench_cups.sh --smoke    8 MiB
# Needs root and cupsd; runs in a network namespace of its own.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1
if [ "$(id -u)" -ne 0 ] || ! command -v cupsd >/dev/null || ! command -v lpadmin >/dev/null; then
  echo "bench_cups: skipped: needs root and CUPS (cupsd, lpadmin)"
  exit 0
fi
if [ -z "${WPLX_CUPS_INSIDE:-}" ]; then
  WPLX_CUPS_INSIDE=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build=${WPLXNET_BENCH_BUILD_DIR:-$top/build-bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWPLXNET_BUILD_TESTS=OFF -DWPLXNET_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target wplx_cups_backend wplxnet-plain >/dev/null
plain=$build/bench/wplxnet-plain

base=$(mktemp -d /tmp/wplx-bench-cups-XXXXXX)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT INT TERM
# cupsd runs the backends as lp, which must reach everything they use.
chmod 0755 "$base"
bin=$base/serverbin
mkdir -p "$bin/backend" "$bin/daemon" "$bin/filter" "$base/root" "$base/state" \
  "$base/cache" "$base/spool/tmp" "$base/log"
install -m 0755 "$build/tools/cups/wplx" "$bin/backend/wplx"
ln -s /usr/lib/cups/backend/socket "$bin/backend/socket"
for helper in cups-exec cups-deviced cups-driverd; do
  ln -s "/usr/lib/cups/daemon/$helper" "$bin/daemon/$helper"
done
for filter in /usr/lib/cups/filter/*; do ln -s "$filter" "$bin/filter/"; done
server=127.0.14.1:16631
cat >"$base/cupsd.conf" <<EOF
LogLevel warn
Listen $server
Browsing Off
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cat >"$base/cups-files.conf" <<EOF
ServerRoot $base/root
StateDir $base/state
CacheDir $base/cache
ServerBin $bin
RequestRoot $base/spool
TempDir $base/spool/tmp
AccessLog $base/log/access_log
ErrorLog $base/log/error_log
PageLog $base/log/page_log
Printcap $base/printcap
User lp
Group lp
SystemGroup root
FileDevice No
EOF

wait_listening() {  # log pid
  i=0
  until grep -q listening "$1" 2>/dev/null; do
    kill -0 "$2" 2>/dev/null || { echo "bench_cups: server exited: $(cat "$1")" >&2; exit 1; }
    i=$((i + 1)); [ $i -lt 200 ] || { echo "bench_cups: server did not start" >&2; exit 1; }
    sleep 0.05
  done
}
ip addr add 127.0.14.1/8 dev lo 2>/dev/null || true
"$plain" serve 127.0.14.2 >"$base/plain.log" 2>&1 &
plain_pid=$!
pids="$pids $plain_pid"; wait_listening "$base/plain.log" $plain_pid
"$plain" sink 127.0.14.3 9100 >"$base/sink.log" 2>&1 &
pids="$pids $!"; wait_listening "$base/sink.log" $!
cupsd -f -c "$base/cupsd.conf" -s "$base/cups-files.conf" >"$base/log/cupsd.out" 2>&1 &
pids="$pids $!"
export CUPS_SERVER=$server
i=0
until lpstat -r 2>/dev/null | grep -q "is running"; do
  i=$((i + 1)); [ $i -lt 400 ] || { echo "bench_cups: cupsd did not start: $(cat "$base/log/cupsd.out" "$base/log/error_log" 2>/dev/null)" >&2; exit 1; }
  sleep 0.05
done
# Raw queues: no filter runs, the file goes to the backend as it is.
lpadmin -p wplxq -v 'wplx://02-00-00-0c-00-01?ip=127.0.14.2' -E
lpadmin -p socketq -v 'socket://127.0.14.3:9100' -E

if [ $smoke -eq 1 ]; then size_mb=8; else size_mb=256; fi
file=$base/job.prn
head -c $((size_mb * 1048576)) /dev/urandom >"$file"
chmod 0644 "$file"

job_seconds() {  # queue: one job's time from spooled to completed
  done_before=$(lpstat -W completed -o "$1" 2>/dev/null | wc -l)
  lp -d "$1" -o raw "$file" >/dev/null
  start=$(date +%s.%N)
  i=0
  while [ -n "$(lpstat -o "$1" 2>/dev/null)" ]; do
    i=$((i + 1)); [ $i -lt 30000 ] || { echo "bench_cups: job on $1 did not end" >&2; exit 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  done_after=$(lpstat -W completed -o "$1" 2>/dev/null | wc -l)
  if [ "$done_after" -le "$done_before" ]; then
    echo "bench_cups: job on $1 did not complete: $(tail -5 "$base/log/error_log" 2>/dev/null)" >&2
    exit 1
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

for round in 1 2 3; do
  job_seconds socketq >>"$base/socket.t"
  job_seconds wplxq >>"$base/wplx.t"
done
median() { sort -n "$1" | sed -n 2p; }
t_socket=$(median "$base/socket.t"); t_wplx=$(median "$base/wplx.t")
echo "| case | library | baseline | ratio | target |"
echo "| --- | --- | --- | --- | --- |"
printf '| CUPS backend, %d MiB raw job to the plain printer vs CUPS socket backend to a plain sink | %.2f s | %.2f s | %.2fx | >= 0.95x |\n' \
  $size_mb "$t_wplx" "$t_socket" "$(awk -v a="$t_socket" -v b="$t_wplx" 'BEGIN { print a / b }')"
echo "(rounds, s: wplx $(tr '\n' ' ' <"$base/wplx.t"); socket $(tr '\n' ' ' <"$base/socket.t"))"
# Every byte of every job arrived: the receivers' counts.
kill "$plain_pid"; wait "$plain_pid" 2>/dev/null || true
expected=$((3 * size_mb * 1048576))
got_wplx=$(sed -n 's/.*: \([0-9]*\) bytes taken/\1/p' "$base/plain.log" | tail -1)
got_socket=$(sed -n 's/.*: \([0-9]*\) bytes taken/\1/p' "$base/sink.log" | tail -1)
echo "(bytes received: wplx ${got_wplx:-?}, socket ${got_socket:-?}, of $expected each)"
[ "${got_wplx:-0}" = "$expected" ] && [ "${got_socket:-0}" = "$expected" ] || {
  echo "bench_cups: a receiver did not get every byte" >&2; exit 1; }
