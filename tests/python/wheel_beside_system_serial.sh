#!/usr/bin/env bash
# The platform wheel's library in a process that has already loaded the
# system's serial library: the wheel's copy of the serial library has a name
# of its own (and the library's NEEDED entry names it), so the library binds
# to the copy beside it, not to the system's.
#
#   wheel_beside_system_serial.sh <source dir> <wheel dir>
set -euo pipefail
source_dir=$1 wheel_dir=$2
# shellcheck source=tests/packaging/lib.sh
source "$source_dir/tests/packaging/lib.sh"

shopt -s nullglob
wheels=("$wheel_dir"/qor_pos_sdk-*-py3-none-manylinux_*_x86_64.whl)
[ ${#wheels[@]} -eq 1 ] || fail "expected one platform wheel in $wheel_dir, found ${#wheels[@]}"
python3 -c 'import ctypes; ctypes.CDLL("libcxx-serial.so.1")' 2>/dev/null ||
    { echo "SKIPPED: the system's libcxx-serial.so.1 is not installed"; exit 77; }
scratch_dir qor-wheel-serial
(cd "$work" && python3 -m zipfile -e "${wheels[0]}" unpacked)
package=$work/unpacked/qor_pos_sdk

echo "--- the bundled copy's name, SONAME and the library's NEEDED entry"
serials=("$package"/libcxx-serial-*.so.1)
[ ${#serials[@]} -eq 1 ] || fail "expected one renamed serial library in the wheel, found: ${serials[*]}"
bundled=$(basename "${serials[0]}")
[ ! -e "$package/libcxx-serial.so.1" ] || fail "the wheel still carries libcxx-serial.so.1"
[ "$(soname_of "${serials[0]}")" = "$bundled" ] || fail "$bundled has SONAME $(soname_of "${serials[0]}")"
needed=$(readelf -d "$package/libQOR_POS_SDK_CORE.so.1" | sed -n 's/.*(NEEDED).*\[\(libcxx-serial[^]]*\)\]/\1/p')
[ "$needed" = "$bundled" ] || fail "the library needs '$needed', not $bundled"

echo "--- loaded after the system's copy"
env -u QOR_POS_SDK_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$work/unpacked" python3 -c '
import ctypes, os, sys
system = ctypes.CDLL("libcxx-serial.so.1", mode=ctypes.RTLD_GLOBAL)
import qor_pos_sdk._library as library
loaded = library.load_library()
assert loaded.QOR_GetErrorCode() == 0
package = os.path.dirname(os.path.abspath(library.__file__))
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if ".so" in line}
bundled = [path for path in mapped if path.startswith(package + "/libcxx-serial-")]
system_copies = [path for path in mapped if path.endswith("/libcxx-serial.so.1") or ".so.1." in path and "libcxx-serial" in path]
assert bundled, ("the bundled serial library is not mapped", sorted(mapped))
assert system_copies, ("the system copy is not mapped", sorted(mapped))
print("bundled:", bundled[0])
print("system:", system_copies[0])
' || fail "the wheel's library did not bind to its own serial library"
echo "PASS"
