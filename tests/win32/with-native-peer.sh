#!/bin/sh
# Runs a command while the native peer (native_peer.py, in the role given)
# serves in the caller's network namespace, and returns the command's exit
# status. The peer's first line of output, which tells it is ready, is given
# to the command as QOR_PEER_READY; QOR_PEER_WORK is a scratch directory.
#   with-native-peer.sh sockets|serial <command> [arguments...]
set -u
here="$(cd "$(dirname "$0")" && pwd)"
peer_role="$1"
shift
QOR_PEER_WORK="$(mktemp -d "${TMPDIR:-/tmp}/qor-peer-XXXXXX")" || exit 1
export QOR_PEER_WORK
trap 'rm -rf "$QOR_PEER_WORK"' EXIT
mkfifo "$QOR_PEER_WORK/input" || exit 1
# The peer reads the fifo as its input: it ends once the fifo is closed here.
python3 "$here/native_peer.py" "$peer_role" <"$QOR_PEER_WORK/input" >"$QOR_PEER_WORK/output" &
peer=$!
exec 8>"$QOR_PEER_WORK/input"
tries=0
until [ -s "$QOR_PEER_WORK/output" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$peer" 2>/dev/null; then
        echo "with-native-peer: the $peer_role peer did not start" >&2
        exit 1
    fi
    sleep 0.1
done
QOR_PEER_READY="$(head -n 1 "$QOR_PEER_WORK/output")"
export QOR_PEER_READY
"$@"
status=$?
exec 8>&-
kill "$peer" 2>/dev/null
wait "$peer" 2>/dev/null
exit "$status"
