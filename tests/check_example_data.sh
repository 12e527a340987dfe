#!/bin/sh
# Example data must point at nobody: every MAC address written in the tree
# (code, tests, manual pages, fuzz seeds) is locally administered (bit 0x02
# of its first byte set, as in 02-00-00-...), so it can never be a prefix
# the IEEE registered to a real company; and every printer language listed
# in a device ID's CMD: field is an invented one (ACME style), an open
# standard, or the protocol's own IVEC.
# Usage: check_example_data.sh SOURCE_DIR
set -eu
top=${1:-$(dirname "$0")/..}
cd "$top"

if [ -d .git ] && command -v git >/dev/null; then
  files=$(git ls-files)
else
  files=$(find . -type f ! -path './build*' ! -path './.git/*' | sed 's|^\./||')
fi

status=0
fail() { echo "$*" >&2; status=1; }

# Invented languages of the simulated printers and of the tests, the
# protocol's own command set, and open standards a test may simulate.
allowed_languages=" ACMEPL ACMEPX GLXPL IVEC IVEC2 PDF PWG PWGRASTER PWG-RASTER URF JPEG "

octet='[0-9A-Fa-f][0-9A-Fa-f]'
mac_text="$octet[-:]$octet[-:]$octet[-:]$octet[-:]$octet[-:]$octet"
hex='0[xX][0-9A-Fa-f][0-9A-Fa-f]?'
mac_bytes="[Mm][Aa][Cc][^=;]*=[^{]*[{[] *$hex *, *$hex *, *$hex *, *$hex *, *$hex *, *$hex *[]}]"

for file in $files; do
  [ -f "$file" ] || continue
  case "$file" in tests/check_example_data.sh) continue ;; esac
  # MAC texts, also inside binary fuzz seeds.
  for mac in $(grep -a -o -E "(^|[^0-9A-Fa-f-])$mac_text([^0-9A-Fa-f-]|$)" "$file" 2>/dev/null |
               grep -o -E "$mac_text"); do
    first=$(printf '%s' "$mac" | cut -c1-2)
    if [ $(( 0x$first & 2 )) -eq 0 ]; then
      fail "$file: MAC address $mac is not locally administered (use 02-00-00-...)"
    fi
  done
  # MAC addresses written as six bytes in code.
  grep -a -o -E "$mac_bytes" "$file" 2>/dev/null | while IFS= read -r line; do
    first=$(printf '%s' "$line" | grep -o -E "$hex" | head -n 1 | cut -c3-)
    if [ $(( 0x$first & 2 )) -eq 0 ]; then
      echo "$file: MAC address bytes '$line' are not locally administered" >&2
      echo fail
    fi
  done | grep -q '^fail$' && status=1
  # Printer languages of device IDs.
  for list in $(grep -a -o -E 'CMD:[A-Za-z0-9_,. -]*' "$file" 2>/dev/null | sed 's/^CMD://; s/ /_/g'); do
    for name in $(printf '%s' "$list" | tr ',' ' '); do
      upper=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]' | tr '_' ' ')
      case "$upper" in
        # One-letter placeholders and the key itself: the field parser's
        # own test records, not languages.
        ? | CMD) continue ;;
      esac
      case "$allowed_languages" in
        *" $upper "*) ;;
        *) fail "$file: printer language '$name' in a device ID is not an invented or open one" ;;
      esac
    done
  done
done
[ $status -eq 0 ] && echo "example data: every MAC address locally administered, every printer language invented or open"
exit $status
