#!/bin/sh
# Runs a Windows test with pty_terminal.py on a pseudo-terminal that the
# prefix has as COM5, and the modem-line interposer preloaded into Wine.
#   with-pty-terminal.sh <preload library> <wine-run.sh> <program.exe> [arguments...]
set -u
here="$(cd "$(dirname "$0")" && pwd)"
preload="$1"
emulator="$2"
shift 2
work="$(mktemp -d "${TMPDIR:-/tmp}/qor-pty-XXXXXX")" || exit 1
mkfifo "$work/input" || exit 1
python3 "$here/pty_terminal.py" <"$work/input" >"$work/slave" &
terminal=$!
exec 8>"$work/input"
tries=0
until [ -s "$work/slave" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$terminal" 2>/dev/null; then
        echo "with-pty-terminal: the terminal did not start" >&2
        exit 1
    fi
    sleep 0.1
done
slave="$(head -n 1 "$work/slave")"
QOR_MODEM_LOG="$work/modem.log" LD_PRELOAD="$preload" \
    "$emulator" --com "5=$slave" "$@"
status=$?
exec 8>&-
kill "$terminal" 2>/dev/null
wait "$terminal" 2>/dev/null
rm -rf "$work"
exit "$status"
