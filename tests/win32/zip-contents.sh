#!/bin/sh
# Fails unless the zip holds each named file (below its one top directory)
# and its DLL exports what a host loads.
#   zip-contents.sh <cmake> <zip> <relative path>...
cmake="$1"
zip="$2"
shift 2
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-zip-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$cmake" -E tar xf "$zip") || { echo "cannot unpack $zip" >&2; exit 1; }
top="$(find "$work" -mindepth 1 -maxdepth 1 -type d)"
status=0
for file in "$@"; do
    [ -s "$top/$file" ] || { echo "missing from the zip: $file" >&2; status=1; }
done
grep -q QOR_InitIpConnection "$top/bin/libQOR_POS_SDK_CORE.dll" ||
    { echo "the zip's DLL does not name QOR_InitIpConnection" >&2; status=1; }
exit "$status"
