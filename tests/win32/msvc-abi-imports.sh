#!/bin/sh
# The MSVC-ABI host linked for an architecture that cannot run here: of that
# architecture, and binding every export it calls to libQOR_POS_SDK_CORE.dll
# by its plain name (what the Windows loader resolves from the export table).
#   msvc-abi-imports.sh <objdump> <host.exe> <pe format>
objdump="$1"
host="$2"
format="$3"
"$objdump" -f "$host" | grep -q "file format $format\$" || { echo "FAILED: $host is not $format" >&2; exit 1; }
imports="$("$objdump" -p "$host" | sed -n '/DLL Name: libQOR_POS_SDK_CORE.dll/,/^$/s/^[[:space:]]*[0-9a-f]*[[:space:]]*[0-9]*[[:space:]]*\(QOR_[A-Za-z]*\)$/\1/p' | sort | tr '\n' ' ')"
expected="QOR_GetErrorCode QOR_GetErrorMessage QOR_GetVersion QOR_InitIpConnection QOR_ReleaseIpConnection QOR_SendDataByIp QOR_WaitForResponse "
[ "$imports" = "$expected" ] || { echo "FAILED: imports from libQOR_POS_SDK_CORE.dll: '$imports'" >&2; exit 1; }
echo "$format host imports $imports"
