#!/bin/sh
# Builds the Debian packages libwplxnet1, libwplxnet-dev and wplxnet-tools
# (and their -dbgsym packages) into build-deb/: configured for /usr with
# Debian's hardening build flags, without the tests. The one way the
# packages are built; scripts/lintian.sh checks them.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages cmake ninja-build g++ dpkg-dev file libcups2-dev
build=${WPLXNET_PACKAGE_DIR:-$top/build-deb}
# A fresh tree: CMake takes the flags below only when it first configures.
rm -rf "$build"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads CFLAGS, CXXFLAGS and LDFLAGS; CPPFLAGS (fortify) rides along.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_INSTALL_PREFIX=/usr -DWPLXNET_DEB=ON \
  -DWPLXNET_BUILD_TESTS=OFF -DWPLXNET_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
cd "$build"
cpack -G DEB >/dev/null
ls -1 "$build"/*.deb "$build"/*.ddeb 2>/dev/null || true
