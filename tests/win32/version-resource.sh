#!/bin/sh
# The DLL's version resource as Windows reads it (GetFileVersionInfoW,
# VerQueryValueW) under Wine: every field present, the version the build's.
#   version-resource.sh <wine-run.sh> <version_resource.exe> <dll> <version>
wine_run="$1"
reader="$2"
dll="$3"
version="$4"
dll_windows="$(echo "Z:$dll" | sed 's|/|\\|g')"
out="$(sh "$wine_run" "$reader" "$dll_windows" | tr -d '\r')" || { echo "$out" >&2; exit 1; }
echo "$out"
status=0
for line in "Fixed: $version.0" "FileVersion: $version" "ProductVersion: $version" \
    "ProductName: libQOR_POS_SDK_CORE" "OriginalFilename: libQOR_POS_SDK_CORE.dll" \
    "CompanyName: QOR POS SDK Team" "LegalCopyright: Copyright 2026 QOR POS SDK Team"; do
    echo "$out" | grep -qxF "$line" || { echo "FAILED: no line '$line'" >&2; status=1; }
done
exit "$status"
