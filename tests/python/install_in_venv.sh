#!/usr/bin/env bash
# The binding installed the way its README says, on a machine without any
# package index: Debian's python3 with python3-venv, python3-setuptools and
# python3-wheel, a fresh virtual environment that sees them, and pip without
# an index or any configured wheel directory. The installed package (not the
# source tree) then runs one transaction against the simulator.
# Meant to run in a private network namespace: it uses ports 9002 and 9005.
#
#   install_in_venv.sh <source dir> <library> <simulator>
set -euo pipefail
source_dir=$1 library=$2 simulator=$3
# shellcheck source=tests/packaging/lib.sh
source "$source_dir/tests/packaging/lib.sh"

python=/usr/bin/python3
[ -x "$python" ] || { echo "SKIPPED: no Debian python3 ($python)"; exit 77; }
[ -x "$simulator" ] || { echo "SKIPPED: the terminal simulator is not built"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qor-py-venv.XXXXXX")
simulator_pid=
cleanup() {
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT

# A copy, so that the build's by-products stay out of the source tree.
cp -r "$source_dir/bindings/python" "$work/python"
# Nothing of this machine's pip set-up may help: no config file, no wheel directory.
while IFS='=' read -r name _; do unset "$name"; done < <(env | grep '^PIP_' || true)
export PIP_CONFIG_FILE=/dev/null

echo "--- the README's commands"
"$python" -m venv --system-site-packages "$work/venv" || fail "python3 -m venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index "$work/python" > "$work/pip.log" 2>&1 \
    || { cat "$work/pip.log" >&2; fail "pip install"; }
tail -1 "$work/pip.log"

echo "--- the installed package runs a transaction"
key=py-venv-key
start_simulator "$simulator" "$key" "$work/simulator.log"
cd "$work"
reply=$(env -u PYTHONPATH QOR_POS_SDK_LIBRARY="$library" "$work/venv/bin/python" -c '
import sys, qor_pos_sdk
assert qor_pos_sdk.__file__.startswith(sys.prefix), qor_pos_sdk.__file__
with qor_pos_sdk.IpConnection("127.0.0.1", sys.argv[1]) as terminal:
    print(terminal.transact("{\"amount\":100,\"reference\":\"venv\"}", 10000))' "$key") \
    || fail "the installed binding failed"
echo "$reply"
[[ "$reply" == *'"status":"APPROVED"'* && "$reply" == *venv* ]] || fail "unexpected reply: $reply"
echo "PASS"
