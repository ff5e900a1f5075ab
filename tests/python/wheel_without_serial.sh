#!/usr/bin/env bash
# The platform wheel as a user without this project's or the serial library's
# packages gets it: installed offline into a fresh virtual environment (no
# system site packages), in a mount namespace where Debian's libcxx-serial is
# hidden, it runs a transaction against the simulator with the two libraries
# it carries, mapped from the environment's own site-packages.
# Meant to run in a private network namespace (ports 9002 and 9005); needs
# root for the mount namespace, else it is skipped.
#
#   wheel_without_serial.sh <source dir> <wheel dir> <simulator>
set -euo pipefail
source_dir=$1 wheel_dir=$2 simulator=$3
# shellcheck source=tests/packaging/lib.sh
source "$source_dir/tests/packaging/lib.sh"

serial=$(ldconfig -p | sed -n 's/^[[:space:]]*libcxx-serial\.so\.1 (.*) => //p' | head -n 1)
if [ -z "${QOR_SERIAL_HIDDEN:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
        echo "SKIPPED: hiding the serial library needs a mount namespace (root)"
        exit 77
    fi
    # Over the file itself: the loader's cache and every search path lead to it.
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare --mount sh -c '[ -z "$1" ] || mount --bind /dev/null "$(realpath "$1")"; shift; exec "$@"' \
        hide "$serial" env QOR_SERIAL_HIDDEN=1 bash "$0" "$@"
fi

python=/usr/bin/python3
shopt -s nullglob
wheels=("$wheel_dir"/qor_pos_sdk-*-py3-none-manylinux_*_x86_64.whl)
[ ${#wheels[@]} -eq 1 ] || fail "expected one platform wheel in $wheel_dir, found ${#wheels[@]}"
wheel=${wheels[0]}
[ -x "$simulator" ] || { echo "SKIPPED: the terminal simulator is not built"; exit 77; }

scratch_dir qor-wheel

echo "--- $(basename "$wheel")"
# The tag promises glibc 2.N: the libraries call nothing newer.
tag_glibc=$(basename "$wheel" | sed -n 's/.*-manylinux_2_\([0-9]*\)_x86_64\.whl$/\1/p')
(cd "$work" && python3 -m zipfile -e "$wheel" unpacked)
newest=$(objdump -T "$work"/unpacked/qor_pos_sdk/*.so.1 | sed -n 's/.*(GLIBC_2\.\([0-9]*\)).*/\1/p' | sort -n | tail -1)
[ "$newest" -le "$tag_glibc" ] || fail "the libraries need GLIBC_2.$newest, the tag says 2.$tag_glibc"
echo "needs GLIBC_2.$newest, tagged manylinux_2_$tag_glibc"

echo "--- the serial library is hidden here"
if [ -n "$serial" ] && "$python" -c 'import ctypes; ctypes.CDLL("libcxx-serial.so.1")' 2>/dev/null; then
    fail "libcxx-serial.so.1 still loads from the system"
fi

echo "--- installed offline into a fresh virtual environment"
while IFS='=' read -r name _; do unset "$name"; done < <(env | grep '^PIP_' || true)
export PIP_CONFIG_FILE=/dev/null
"$python" -m venv "$work/venv" || fail "python3 -m venv"
"$work/venv/bin/pip" install --no-index --disable-pip-version-check "$wheel" > "$work/pip.log" 2>&1 ||
    { cat "$work/pip.log" >&2; fail "pip install"; }
tail -1 "$work/pip.log"

echo "--- a transaction"
key="wheel-key"
start_simulator "$simulator" "$key" "$work/simulator.log"
cd "$work"
reply=$(env -u PYTHONPATH -u QOR_POS_SDK_LIBRARY -u LD_LIBRARY_PATH "$work/venv/bin/python" -c '
import re, sys, qor_pos_sdk
with qor_pos_sdk.IpConnection("127.0.0.1", sys.argv[1]) as terminal:
    print(terminal.transact("{\"amount\":100,\"reference\":\"wheel\"}", 10000))
site = sys.prefix + "/lib/"
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if ".so" in line}
# The bundled serial library, under its own name, is the one mapped.
for pattern in (r"/libQOR_POS_SDK_CORE\.so\.1$", r"/libcxx-serial-[0-9a-f]{8}\.so\.1$"):
    paths = [path for path in mapped if re.search(pattern, path)]
    assert paths and all(path.startswith(site) for path in paths), (pattern, paths)
' "$key") || fail "the installed wheel failed"
echo "$reply"
[[ "$reply" == *'"status":"APPROVED"'* && "$reply" == *wheel* ]] || fail "unexpected reply: $reply"
echo "PASS"
