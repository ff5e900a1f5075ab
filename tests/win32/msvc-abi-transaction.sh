#!/bin/sh
# The MSVC-ABI host (msvc_abi_host.c, linked against the SDK's .lib), with
# the SDK's DLL beside it as an installer lays them out, runs a transaction
# under Wine against the native simulator. Run it in a network namespace of
# its own.
#   msvc-abi-transaction.sh <simulator> <wine-run.sh> <host.exe>
simulator="$1"
wine_run="$2"
host="$3"
[ -f "$(dirname "$host")/libQOR_POS_SDK_CORE.dll" ] || { echo "no libQOR_POS_SDK_CORE.dll beside $host" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-msvc-XXXXXX")" || exit 1
trap 'kill "$simulator_pid" 2>/dev/null; rm -rf "$work"' EXIT
"$simulator" --key demo-key >"$work/simulator.out" 2>&1 &
simulator_pid=$!
tries=0
until grep -q "^listening on" "$work/simulator.out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$simulator_pid" 2>/dev/null; then
        echo "the simulator did not start" >&2
        cat "$work/simulator.out" >&2
        exit 1
    fi
    sleep 0.1
done
sh "$wine_run" "$host" >"$work/host.crlf" 2>&1
host_status=$?
tr -d '\r' <"$work/host.crlf" >"$work/host.out"
cat "$work/host.out"
if [ "$host_status" -ne 0 ] || ! grep -q '^library [0-9]*\.[0-9]*\.[0-9]*$' "$work/host.out" ||
    ! grep -qF 'reply: {"status":"APPROVED","signature":"valid","amount":1250' "$work/host.out" ||
    ! grep -qF 'msvc-abi' "$work/host.out"; then
    echo "FAILED (host exit $host_status)" >&2
    cat "$work/simulator.out" >&2
    exit 1
fi
