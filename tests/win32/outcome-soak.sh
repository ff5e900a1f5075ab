#!/bin/sh
# The outcome soak under Wine: outcome_soak_host.exe runs its sales against
# the recording terminal (outcome_peer.py serve) on loopback, then the
# checker holds the host's sales against the terminal's record and the
# library's log. Run it in a network namespace of its own (ports 9002, 9005).
#   outcome-soak.sh <wine-run.sh> <host.exe> <mixed|cancel-race> <sales> <seed>
set -u
here="$(cd "$(dirname "$0")" && pwd)"
wine_run="$1" host="$2" mode="$3" sales="$4" seed="$5"
key=soak-key
HOST_BOUND=600  # seconds; a run takes under 100 here
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-outcome-XXXXXX")" || exit 1
trap 'exec 8>&-; kill "$peer" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/logs" && mkfifo "$work/input" || exit 1
: >"$work/record"
python3 "$here/outcome_peer.py" serve "$key" "$work/record" <"$work/input" >"$work/peer.out" 2>&1 &
peer=$!
exec 8>"$work/input"
tries=0
until grep -q '^ready$' "$work/peer.out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$peer" 2>/dev/null; then
        echo "the recording terminal did not start" >&2
        cat "$work/peer.out" >&2
        exit 1
    fi
    sleep 0.1
done
logs_windows="$(echo "Z:$work/logs" | sed 's|/|\\|g')"
echo "--- $mode: $sales sales, seed $seed (QOR_OUTCOME_SEED)"
# Bounded well inside CTest's time-out, so that a host that does not end (a
# hang in a sale or as the process exits) is reported with what it printed.
timeout -k 10 "$HOST_BOUND" sh "$wine_run" "$host" --mode "$mode" --sales "$sales" --seed "$seed" --key "$key" \
    --log-directory "$logs_windows" >"$work/host.crlf" 2>&1
host_status=$?
tr -d '\r' <"$work/host.crlf" >"$work/host.out"
exec 8>&-
wait "$peer" 2>/dev/null
python3 "$here/outcome_peer.py" check "$work/host.out" "$work/record" "$work/logs"
check_status=$?
if [ "$host_status" -eq 124 ] || [ "$host_status" -eq 137 ]; then
    echo "FAILED: the host did not end within $HOST_BOUND s, after $(grep -c '^sale ' "$work/host.out") of $sales sales; its last lines and the log's:" >&2
    tail -n 5 "$work/host.out" >&2
    cat "$work/logs"/* 2>/dev/null | tail -n 10 >&2
elif [ "$host_status" -ne 0 ]; then
    echo "FAILED: the host exited with $host_status after $(grep -c '^sale ' "$work/host.out") of $sales sales" >&2
    grep -q "^set up: " "$work/host.out" || echo "it never reported its set-up: Wine did not start it, or it ended inside its set-up" >&2
    grep -v '^sale \|^late ' "$work/host.out" >&2
    cat "$work/logs"/* 2>/dev/null | tail -n 10 >&2
fi
[ "$host_status" -eq 0 ] && [ "$check_status" -eq 0 ]
