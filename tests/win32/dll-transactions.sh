#!/bin/sh
# Transactions of a Windows host that loads the DLL with LoadLibraryW, under
# Wine, against the native terminal simulator: one case per simulator mode,
# each checked on the line the host prints, and the DLL still mapped after
# the host's FreeLibrary.
#   dll-transactions.sh ip|usb <simulator> <wine-run.sh> <loadlibrary_host.exe> <dll>
# ip: run it in a network namespace of its own (the simulator binds 9002, the
# library 9005). usb: needs root; the simulator's terminal is the prefix's
# COM5, registered as an adapter in the prefix's registry.
set -u
transport="$1"
simulator="$2"
wine_run="$3"
host="$4"
dll="$5"
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-dll-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
# Wine takes the Unix root as drive Z:.
windows_path() { echo "Z:$1" | sed 's|/|\\|g'; }
dll_windows="$(windows_path "$dll")"
status=0

# A cancelled wait must end within this, far below the 60 s time-out it has.
cancel_bound_ms=15000

# check <name> <expected line (a grep -F text)> <host's exit status>
check() {
    tr -d '\r' <"$work/host.crlf" >"$work/host.out"  # Windows' C runtime ends lines with CR LF
    waited="$(sed -n 's/^waited \([0-9]*\) ms$/\1/p' "$work/host.out")"
    if [ "$3" -ne 0 ] || ! grep -qF -- "$2" "$work/host.out" ||
        ! grep -q '^library [0-9]*\.[0-9]*\.[0-9]*$' "$work/host.out" ||
        ! grep -qx 'library stays loaded' "$work/host.out" ||
        { [ -n "$waited" ] && [ "$waited" -ge "$cancel_bound_ms" ]; }; then
        echo "FAILED $1 (host exit $3), expected a line with: $2" >&2
        cat "$work/host.out" "$work/simulator.out" >&2
        status=1
    else
        echo "ok $1${waited:+ (waited $waited ms)}"
    fi
}

# A foreign peer: from 127.0.0.2 it connects to the reply port as soon as it
# listens and sends a status reply, which the library must refuse.
foreign_peer() {
    python3 -c '
import socket, time
for _ in range(1500):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    try:
        s.connect(("127.0.0.1", 9005))
    except OSError:
        s.close()
        time.sleep(0.02)
        continue
    s.sendall(b"OK")
    s.close()
    break
'
}

# ip_case <name> <expected> <simulator options> [host arguments...]
ip_case() {
    name="$1" expected="$2" options="$3"
    shift 3
    # shellcheck disable=SC2086 # the options are words
    "$simulator" --key demo-key $options >"$work/simulator.out" 2>&1 &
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
    kill "$simulator_pid" 2>/dev/null
    wait "$simulator_pid" 2>/dev/null
    check "$name" "$expected" "$host_status"
}

# usb_case <name> <expected> <simulator mode> <adapter's hardware id> [host arguments...]
usb_case() {
    name="$1" expected="$2" mode="$3" hardware_id="$4"
    shift 4
    "$simulator" --usb --key demo-key --mode "$mode" -- \
        sh "$wine_run" --com 5=/dev/ttyUSB0 "$host" --library "$dll_windows" --usb \
        --adapter "COM5=$hardware_id" --key demo-key "$@" >"$work/host.crlf" 2>"$work/simulator.out"
    check "$name" "$expected" "$?"
}

case "$transport" in
ip)
    ip_case approved '"status":"APPROVED","signature":"valid","amount":1250' "" --request '{"amount":1250}'
    ip_case declined '"status":"DECLINED"' "" --request '{"amount":250000}'
    ip_case status_reply 'reply: OK' "--mode ok" --request '{"amount":1}'
    ip_case wrong_signature 'no reply: error 8: Invalid hash.' "--mode wrong-signature" --request '{"amount":1}'
    ip_case time_out 'no reply: error 0: ' "--mode never" --request '{"amount":1}' --timeout 1500
    ip_case cancelled_wait 'no reply: error 0: ' "--mode never" --request '{"amount":1}' --timeout 60000 \
        --cancel-after 500
    ip_case refused_connection 'no reply: error 4: Connection error. Target device cannot be reached.' "" \
        --request '{"amount":1}' --address 127.0.0.2
    # The terminal answers late; a foreign peer's reply before it is refused and logged once.
    mkdir "$work/logs"
    foreign_peer &
    ip_case foreign_peer_refused '"status":"APPROVED"' "--delay-ms 1500" --request '{"amount":5}' \
        --log-directory "$(windows_path "$work/logs")"
    wait
    [ "$(cat "$work/logs"/* | grep -c 'Refused reply connection from 127.0.0.2$')" -eq 1 ] ||
        { echo "FAILED foreign_peer_refused: no single refusal line in the log" >&2; cat "$work/logs"/* >&2; status=1; }
    ;;
usb)
    pl2303='USB\VID_067B&PID_2303&REV_0300'
    usb_case approved '"status":"APPROVED","signature":"valid","amount":1250' normal "$pl2303" \
        --request '{"amount":1250}'
    usb_case second_adapter_kind '"status":"APPROVED"' normal 'USB\VID_05C6&PID_90DB&REV_0000&MI_00' \
        --request '{"amount":7}'
    usb_case chunked '"padding":"' chunked "$pl2303" --request '{"amount":3}'
    usb_case wrong_signature 'no reply: error 8: Invalid hash.' wrong-signature "$pl2303" --request '{"amount":1}'
    usb_case time_out 'no reply: error 0: ' never "$pl2303" --request '{"amount":1}' --timeout 1500
    usb_case cancelled_wait 'no reply: error 0: ' never "$pl2303" --request '{"amount":1}' --timeout 60000 \
        --cancel-after 500
    # Windows lists upper-case ids: neither the Unix form nor an unknown adapter is taken.
    usb_case unix_form_not_matched 'no reply: error 9: No USB device found.' normal 'USB VID:PID=067b:2303' \
        --request '{"amount":1}'
    usb_case unknown_adapter 'no reply: error 9: No USB device found.' normal 'USB\VID_1234&PID_5678' \
        --request '{"amount":1}'
    ;;
*)
    echo "usage: dll-transactions.sh ip|usb <simulator> <wine-run.sh> <host.exe> <dll>" >&2
    exit 2
    ;;
esac
exit "$status"
