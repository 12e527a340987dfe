#!/bin/sh
# Builds the Debian packages (scripts/package.sh) and checks them as Debian
# does: lintian -I --pedantic over every .deb and -dbgsym .ddeb. Any error
# or warning fails; informational and pedantic notes are shown only.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages lintian
build=${WPLXNET_PACKAGE_DIR:-$top/build-deb}
WPLXNET_PACKAGE_DIR=$build "$top/scripts/package.sh"
# lintian refuses to run as root unless told; CI runs as root.
lintian -I --pedantic --allow-root --fail-on error,warning "$build"/*.deb "$build"/*.ddeb
echo "lintian: no errors or warnings"
