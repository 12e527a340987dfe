#!/bin/sh
# The shipped library exports exactly the functions of the public header,
# each at version VERS_1.0, and nothing else; its SONAME is libwplxnet.so.
set -eu
lib=$1
header=$2
fail=0
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libwplxnet.so" ] || { echo "SONAME is '$soname'"; fail=1; }
# Defined dynamic symbols with their versions, less the version definition
# itself.
defined=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '{print $3}' |
  grep -v -x -e 'VERS_1.0@@VERS_1.0' -e 'VERS_1.0' || true)
for sym in $defined; do
  case "$sym" in
    XPRN_*@@VERS_1.0) ;;
    *) echo "unexpected export: $sym"; fail=1 ;;
  esac
done
# Every declaration line starts with XPRN_API; the name is what precedes the
# first parenthesis.
declarations=$(grep -c '^XPRN_API ' "$header" || true)
declared=$(sed -n 's/^XPRN_API [^(]*[ *]\(XPRN_[A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
count=$(printf '%s\n' "$declared" | grep -c . || true)
if [ "$count" -eq 0 ] || [ "$count" -ne "$declarations" ]; then
  echo "read $count names from $declarations declarations in $header"
  fail=1
fi
for fn in $declared; do
  printf '%s\n' "$defined" | grep -qx "$fn@@VERS_1.0" || { echo "declared but not exported: $fn"; fail=1; }
done
for sym in $defined; do
  name=${sym%%@*}
  case "$name" in
    XPRN_*) printf '%s\n' "$declared" | grep -qx "$name" || { echo "exported but not declared: $name"; fail=1; } ;;
  esac
done
echo "$count exports checked"
exit $fail
