#!/usr/bin/env bash
# The main job. Installs what the demo needs and is missing (as root: a
# compiler, CMake and the serial library, not the test tool chain), builds
# what the demo runs (release build of the library and the two tools, not the
# test suite), then runs one signed transaction the way a till program does:
# the terminal simulator listens on 127.0.0.1 port 9002, the host tool loads
# the shared library and sends one request through its exported functions,
# the reply comes back on port 9005 and is printed, and the simulator is
# stopped.
#
#   bash scripts/run-main.sh
#
# Environment: QOR_JOBS (parallel jobs), QOR_BUILD_BASE (default ./build).
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

qor_install_dependencies "${QOR_MAIN_PACKAGES[@]}"
cd "$QOR_ROOT" || exit 1

BUILD="${QOR_BUILD_BASE:-$QOR_ROOT/build}/main"
KEY="demo-key"
REQUEST='{"type":"sale","amount":1250,"currency":"EUR","reference":"demo-1"}'
TIMEOUT_MS=15000

qor_say "building the library and the tools (release) in $BUILD"
cmake -S "$QOR_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF ||
    qor_fail "configuring failed"
cmake --build "$BUILD" -j "$(qor_jobs)" --target QOR_POS_SDK_CORE qor_host qor-terminal-simulator ||
    qor_fail "the build failed"

HOST="$BUILD/tools/qor_host/qor_host"
SIMULATOR="$BUILD/tools/terminal_simulator/qor-terminal-simulator"
[ -x "$HOST" ] || qor_fail "the host tool was not built ($HOST)"
[ -x "$SIMULATOR" ] || qor_fail "the terminal simulator was not built ($SIMULATOR)"

WORK="$(mktemp -d)"
SIMULATOR_PID=""
stop_simulator() {
    if [ -n "$SIMULATOR_PID" ] && kill -0 "$SIMULATOR_PID" 2>/dev/null; then
        kill "$SIMULATOR_PID" 2>/dev/null
        wait "$SIMULATOR_PID" 2>/dev/null
    fi
    SIMULATOR_PID=""
}
cleanup() {
    stop_simulator
    rm -rf "$WORK"
}
trap cleanup EXIT

qor_say "starting the terminal simulator on 127.0.0.1"
"$SIMULATOR" --listen 127.0.0.1 --key "$KEY" --once >"$WORK/simulator.log" 2>&1 &
SIMULATOR_PID=$!

# Ready once it says so; give up after 10 s or when it has ended.
ready=0
for _ in $(seq 100); do
    if grep -q "listening on 127.0.0.1:9002" "$WORK/simulator.log"; then
        ready=1
        break
    fi
    kill -0 "$SIMULATOR_PID" 2>/dev/null || break
    sleep 0.1
done
if [ "$ready" -ne 1 ]; then
    cat "$WORK/simulator.log" >&2
    if grep -q "Address already in use" "$WORK/simulator.log"; then
        qor_fail "another program holds port 9002 (the demo needs 9002 and 9005 on 127.0.0.1).
Run the demo in a network namespace of its own, as root:
  unshare --net sh -c 'ip link set lo up && bash scripts/run-main.sh'"
    fi
    qor_fail "the terminal simulator did not start listening on 127.0.0.1:9002"
fi

qor_say "one transaction through the exported functions: $REQUEST"
status=0
"$HOST" ip --address 127.0.0.1 --key "$KEY" --request "$REQUEST" \
    --timeout "$TIMEOUT_MS" --log-dir "$WORK/logs" >"$WORK/reply.txt" || status=$?

# With --once the simulator ends after its one answer; stop it if it has not.
for _ in $(seq 50); do
    kill -0 "$SIMULATOR_PID" 2>/dev/null || break
    sleep 0.1
done
stop_simulator

qor_say "the simulator's log"
cat "$WORK/simulator.log"
if ls "$WORK/logs"/QOR-POS-LOG-*.txt >/dev/null 2>&1; then
    qor_say "the library's log"
    cat "$WORK/logs"/QOR-POS-LOG-*.txt
fi
if [ "$status" -ne 0 ]; then
    qor_fail "the transaction failed (host tool exit status $status)"
fi
qor_say "the terminal's reply"
cat "$WORK/reply.txt"
echo
qor_say "it worked: one signed transaction through the library, its reply verified
    library:   $BUILD/libQOR_POS_SDK_CORE.so.1
    tools:     $HOST
               $SIMULATOR
    try next:  $HOST --help; the simulator's modes: $SIMULATOR --help;
               a terminal on USB: docs/usb-quick-start.md; when something fails: docs/troubleshooting.md"
