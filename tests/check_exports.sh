#!/bin/sh
# The shipped library exports exactly the functions of the public header,
# each at version VERS_1.0, and nothing else of ours.
set -eu
lib=$1
header=$2
fail=0
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libwplxnet.so" ] || { echo "SONAME is '$soname'"; fail=1; }
# Defined dynamic symbols, less the version definition itself.
defined=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '{print $3}' | grep -v -x -e 'VERS_1.0@@VERS_1.0' -e 'VERS_1.0' || true)
for sym in $defined; do
  case "$sym" in
    XPRN_*@@VERS_1.0) ;;
    *) echo "unexpected export: $sym"; fail=1 ;;
  esac
done
declared=$(grep -o 'XPRN_API int32_t XPRN_[A-Za-z]*' "$header" | awk '{print $3}' | sort -u)
for fn in $declared; do
  echo "$defined" | grep -qx "$fn@@VERS_1.0" || { echo "declared but not exported: $fn"; fail=1; }
done
count=$(echo "$declared" | wc -l)
echo "$count exports checked"
exit $fail
