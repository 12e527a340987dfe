# Sourced by the build scripts: makes sure the Debian packages a step needs
# are there. As root it installs what is missing; otherwise it prints the one
# apt-get line that would, and stops.
# Usage: need_packages pkg...
need_packages() {
  missing=""
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $pkg"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null 2>&1 || true
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
      echo "apt-get install failed for:$missing" >&2
      return 1
    }
  else
    echo "missing packages; run: sudo apt-get install$missing" >&2
    return 1
  fi
}

# The CUPS backend's end-to-end test runs a private cupsd (cups brings
# cups-deviced for device listings) and talks to it with the stock clients;
# libcups2-dev gives the backend its side channel (and the test its filter).
CUPS_TEST_PACKAGES="cups-daemon cups-client cups cups-ipp-utils libcups2-dev"
# The tools' case of a lossy network drops packets with nftables inside its
# own namespaces (root only, like the CUPS cases).
LOSS_TEST_PACKAGES="nftables"
BUILD_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev iproute2"
# The end-to-end benchmark's slow link, on kernels without netem, is a delay
# line between veth pairs whose offloads ethtool turns off (root only).
BENCH_E2E_PACKAGES="iproute2 ethtool"
# The Printer Application (tools/printer-app) builds on PAPPL; its tests
# fetch its web page with curl.
PRINTER_APP_PACKAGES="libpappl-dev curl"
# Its root-only tests also show its web page in a real browser.
PRINTER_APP_TEST_PACKAGES="chromium"

# What the whole test suite needs. The CUPS cases run only as root (they
# start a private cupsd), so only root needs the CUPS packages.
need_test_packages() {
  need_packages $BUILD_PACKAGES $PRINTER_APP_PACKAGES || return 1
  if [ "$(id -u)" -eq 0 ]; then
    need_packages $CUPS_TEST_PACKAGES $LOSS_TEST_PACKAGES $PRINTER_APP_TEST_PACKAGES || return 1
  fi
}

jobs_for_tests() {
  # Most tests sit in the protocol's own timers, not on a core: run many.
  cores=$(nproc 2>/dev/null || echo 2)
  n=$((cores * 4))
  [ "$n" -lt 16 ] && n=16
  echo "$n"
}
