#!/bin/sh
# Fails unless the DLL's export table names exactly the functions the public
# header declares with QOR_API: none missing, nothing else exported.
#   dll-exports.sh <objdump> <dll> <qor_pos_sdk.h>
objdump="$1"
dll="$2"
header="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-exports-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
sed -n 's/^QOR_API .*[ *]\(QOR_[A-Za-z]*\)(.*/\1/p' "$header" | sort >"$work/declared"
"$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
    sort >"$work/exported"
if [ ! -s "$work/declared" ] || [ ! -s "$work/exported" ]; then
    echo "no declared or no exported functions found" >&2
    exit 1
fi
if ! diff -u "$work/declared" "$work/exported"; then
    echo "the export table differs from the header's QOR_API functions (- declared, + exported)" >&2
    exit 1
fi
echo "$(wc -l <"$work/exported") exports, all declared in the header"
