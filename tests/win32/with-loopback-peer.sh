#!/bin/sh
# Runs a command while loopback_peer.py serves (in the caller's network
# namespace), and returns the command's exit status.
#   with-loopback-peer.sh <command> [arguments...]
set -u
here="$(cd "$(dirname "$0")" && pwd)"
fifo="$(mktemp -u "${TMPDIR:-/tmp}/qor-peer-XXXXXX")"
mkfifo "$fifo" || exit 1
# The peer reads the fifo as its input: it ends when the fifo is closed here.
python3 "$here/loopback_peer.py" <"$fifo" >"$fifo.out" &
peer=$!
exec 8>"$fifo"
rm -f "$fifo"
tries=0
until grep -q ready "$fifo.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$peer" 2>/dev/null; then
        echo "with-loopback-peer: the peer did not start" >&2
        exit 1
    fi
    sleep 0.1
done
"$@"
status=$?
exec 8>&-
wait "$peer"
rm -f "$fifo.out"
exit "$status"
