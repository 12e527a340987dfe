#!/bin/sh
# Builds the Debian packages libwplxnet1, libwplxnet-dev and wplxnet-tools
# into build-deb/ (configured for /usr, without the tests).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages cmake ninja-build g++ dpkg-dev file
build=${WPLXNET_PACKAGE_DIR:-$top/build-deb}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DWPLXNET_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
cd "$build"
cpack -G DEB
ls -1 "$build"/*.deb
