#!/bin/sh
# Under with-native-peer.sh serial: runs a Windows test with the
# terminal's pseudo-terminal as the prefix's COM5 and the modem-line
# shim preloaded into Wine (its log in the peer's scratch directory).
#   com5-on-pty.sh <preload library> <wine-run.sh> <program.exe> [arguments...]
preload="$1"
emulator="$2"
shift 2
# The lines start all low.
QOR_MODEM_LINES=0 QOR_MODEM_LOG="$QOR_PEER_WORK/modem.log" LD_PRELOAD="$preload" exec "$emulator" --com "5=$QOR_PEER_READY" "$@"
