#!/bin/sh
# Fails when a Windows binary imports a DLL that is not Windows' own (the C++
# runtime, libgcc or winpthread must be linked in statically).
#   windows-dlls-only.sh <objdump> <binary>...
objdump="$1"
shift
status=0
for binary in "$@"; do
    imports="$("$objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p')"
    [ -n "$imports" ] || { echo "$binary: no import table found" >&2; status=1; }
    for dll in $imports; do
        case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
            kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | ws2_32.dll | setupapi.dll | advapi32.dll | user32.dll) ;;
            *) echo "$binary imports $dll" >&2; status=1 ;;
        esac
    done
done
exit "$status"
