#!/bin/sh
# The shipped library exports exactly the functions of the public header:
# the frozen set at version VERS_1.0, the calls added in 1.1 at VERS_1.1,
# and nothing else; its SONAME is libwplxnet.so.
set -eu
lib=$1
header=$2
fail=0
# Frozen: hosts built against 1.0 bind to these names at this version.
vers_1_0='XPRN_Abort XPRN_CheckPrint XPRN_CheckVersion XPRN_Close XPRN_Config
XPRN_DataRead XPRN_DataWrite XPRN_EndPrint XPRN_GetCommandType
XPRN_GetDeviceID XPRN_GetIPAddress XPRN_GetIPAddressEx XPRN_GetModelName
XPRN_GetNICInfo XPRN_GetSearchProgress XPRN_GetSessionInfo XPRN_GetTimeout
XPRN_Init XPRN_Open XPRN_OpenEx XPRN_SearchPrinters XPRN_SearchPrintersEx
XPRN_SessionEnd XPRN_SessionStart XPRN_SetTimeout XPRN_SoftReset
XPRN_StartPrint XPRN_Terminate'
vers_1_1='XPRN_GetLastReason XPRN_GetVersion XPRN_ReasonText'
expected=$( (for s in $vers_1_0; do echo "$s@@VERS_1.0"; done
             for s in $vers_1_1; do echo "$s@@VERS_1.1"; done) | sort)

soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libwplxnet.so" ] || { echo "SONAME is '$soname'"; fail=1; }
# Defined dynamic symbols with their versions, less the version definitions
# themselves.
defined=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '{print $3}' |
  grep -v -x -e 'VERS_1.0@@VERS_1.0' -e 'VERS_1.0' -e 'VERS_1.1@@VERS_1.1' -e 'VERS_1.1' |
  sort || true)
for sym in $defined; do
  printf '%s\n' "$expected" | grep -qx "$sym" || { echo "unexpected export: $sym"; fail=1; }
done
for sym in $expected; do
  printf '%s\n' "$defined" | grep -qx "$sym" || { echo "missing export: $sym"; fail=1; }
done
# VERS_1.1 builds on VERS_1.0.
objdump -p "$lib" | awk '/Version definitions/ {on=1} on' | grep -q 'VERS_1.0' ||
  { echo "no VERS_1.0 definition"; fail=1; }
# Every declaration line starts with XPRN_API; the name is what precedes the
# first parenthesis. The header declares exactly the exported names.
declarations=$(grep -c '^XPRN_API ' "$header" || true)
declared=$(sed -n 's/^XPRN_API [^(]*[ *]\(XPRN_[A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
count=$(printf '%s\n' "$declared" | grep -c . || true)
if [ "$count" -eq 0 ] || [ "$count" -ne "$declarations" ]; then
  echo "read $count names from $declarations declarations in $header"
  fail=1
fi
names=$(printf '%s\n' $vers_1_0 $vers_1_1 | sort)
if [ "$declared" != "$names" ]; then
  echo "the header declares other names than the library exports:"
  printf '%s\n' "$declared" > "${TMPDIR:-/tmp}/declared.$$"
  printf '%s\n' "$names" | diff - "${TMPDIR:-/tmp}/declared.$$" || true
  rm -f "${TMPDIR:-/tmp}/declared.$$"
  fail=1
fi
echo "$count exports checked"
exit $fail
