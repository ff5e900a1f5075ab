#!/bin/sh
# IP transactions of a Windows host that loads the DLL with LoadLibraryW,
# under Wine, against the native terminal simulator: one case per simulator
# mode, each checked on the line the host prints. Run it in a network
# namespace of its own (the simulator binds 9002, the library 9005).
#   dll-ip-transaction.sh <simulator> <wine-run.sh> <loadlibrary_host.exe> <dll>
set -u
simulator="$1"
wine_run="$2"
host="$3"
dll="$4"
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-dll-ip-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
# Wine takes the Unix root as drive Z:.
dll_windows="Z:$(echo "$dll" | tr / '\\')"
status=0

# run_case <name> <expected line (a grep -F text)> <simulator mode> [host arguments...]
run_case() {
    name="$1" expected="$2" mode="$3"
    shift 3
    "$simulator" --key demo-key --mode "$mode" >"$work/simulator.out" 2>&1 &
    simulator_pid=$!
    tries=0
    until grep -q "^listening on" "$work/simulator.out"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$simulator_pid" 2>/dev/null; then
            echo "$name: the simulator did not start" >&2
            cat "$work/simulator.out" >&2
            status=1
            return
        fi
        sleep 0.1
    done
    sh "$wine_run" "$host" --library "$dll_windows" --address 127.0.0.1 --key demo-key "$@" >"$work/host.crlf" 2>&1
    host_status=$?
    tr -d '\r' <"$work/host.crlf" >"$work/host.out"  # Windows' C runtime ends lines with CR LF
    kill "$simulator_pid" 2>/dev/null
    wait "$simulator_pid" 2>/dev/null
    if [ "$host_status" -ne 0 ] || ! grep -qF -- "$expected" "$work/host.out" ||
        ! grep -q '^library [0-9]*\.[0-9]*\.[0-9]*$' "$work/host.out"; then
        echo "FAILED $name (host exit $host_status), expected a line with: $expected" >&2
        cat "$work/host.out" >&2
        status=1
    else
        echo "ok $name"
    fi
}

run_case approved '"status":"APPROVED","signature":"valid","amount":1250' normal --request '{"amount":1250}'
run_case declined '"status":"DECLINED"' normal --request '{"amount":250000}'
run_case status_reply 'reply: OK' ok --request '{"amount":1}'
run_case wrong_signature 'no reply: error 8: Invalid hash.' wrong-signature --request '{"amount":1}'
run_case time_out 'no reply: error 0: ' never --request '{"amount":1}' --timeout 1500
exit "$status"
