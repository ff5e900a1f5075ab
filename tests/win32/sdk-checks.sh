#!/bin/sh
# Static checks of one architecture's SDK tree (what its zip holds): the DLL
# is of the architecture named, stripped, and links to its debug information
# in debug/; its export table is the header's functions, its imports Windows'
# own DLLs; the .def lists the same functions and the MSVC .lib imports each
# of them under the decoration of the architecture's C calling convention
# (x86 cdecl: a leading underscore; x64: none).
#   sdk-checks.sh <objdump> <llvm-nm> <sdk root> pei-x86-64|pei-i386 <qor_pos_sdk.h>
objdump="$1"
nm="$2"
sdk="$3"
format="$4"
header="$5"
here="$(cd "$(dirname "$0")" && pwd)"
dll="$sdk/bin/libQOR_POS_SDK_CORE.dll"
debug="$sdk/debug/libQOR_POS_SDK_CORE.dll.debug"
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-sdk-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
status=0
bad() {
    echo "FAILED: $*" >&2
    status=1
}

"$objdump" -f "$dll" | grep -q "file format $format\$" ||
    bad "$dll is not $format: $("$objdump" -f "$dll" | grep 'file format')"
"$objdump" -t "$dll" 2>&1 | grep -q 'no symbols' || bad "$dll keeps a symbol table"
"$objdump" -h "$dll" | grep -q ' \.debug_' && bad "$dll keeps debug sections"
"$objdump" -s -j .gnu_debuglink "$dll" | grep -q 'libQOR_POS_SDK_CORE' ||
    bad "$dll has no debug link to libQOR_POS_SDK_CORE.dll.debug"
"$objdump" -h "$debug" | grep -q ' \.debug_info ' || bad "$debug holds no .debug_info"

sh "$here/dll-exports.sh" "$objdump" "$dll" "$header" || status=1
sh "$here/windows-dlls-only.sh" "$objdump" "$dll" || status=1

sed -n 's/^QOR_API .*[ *]\(QOR_[A-Za-z]*\)(.*/\1/p' "$header" | sort >"$work/declared"
head -n 1 "$sdk/lib/libQOR_POS_SDK_CORE.def" | grep -qx 'LIBRARY libQOR_POS_SDK_CORE.dll' ||
    bad "the .def does not name libQOR_POS_SDK_CORE.dll"
sed -n 's/^[[:space:]]*\(QOR_[A-Za-z]*\)[[:space:]]*$/\1/p' "$sdk/lib/libQOR_POS_SDK_CORE.def" | sort >"$work/def"
diff -u "$work/declared" "$work/def" >&2 || bad "the .def differs from the header (- declared, + listed)"

case "$format" in
pei-i386) decoration=_ ;;
*) decoration= ;;
esac
"$nm" "$sdk/lib/libQOR_POS_SDK_CORE.lib" | sed -n "s/^.* T __imp_$decoration\(QOR_[A-Za-z]*\)\$/\1/p" |
    sort >"$work/lib"
diff -u "$work/declared" "$work/lib" >&2 ||
    bad "the .lib's __imp_$decoration symbols differ from the header (- declared, + in the .lib)"
[ "$status" -eq 0 ] && echo "$format SDK: stripped DLL with debug link, exports, imports, .def and .lib agree"
exit "$status"
