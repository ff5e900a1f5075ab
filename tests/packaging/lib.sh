# Helpers shared by the packaging tests (sourced).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# expect_link <path> <target>: path is a symbolic link whose text is target.
expect_link() {
    [ -L "$1" ] || fail "$1 is not a symbolic link"
    [ "$(readlink "$1")" = "$2" ] || fail "$1 points to $(readlink "$1"), expected $2"
}

# soname_of <shared library>
soname_of() {
    readelf -d "$1" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p'
}

# resolved_library <executable>: the file the loader picks for the library.
resolved_library() {
    ldd "$1" | sed -n 's/^[[:space:]]*libQOR_POS_SDK_CORE\.so\.1 => \([^ ]*\).*/\1/p'
}

# start_simulator <simulator> <key> <log>: the simulator on 127.0.0.1, in the
# background (its pid in simulator_pid), once it says it listens.
start_simulator() {
    "$1" --listen 127.0.0.1 --key "$2" > "$3" 2>&1 &
    simulator_pid=$!
    for _ in $(seq 1 200); do
        grep -q "listening on 127.0.0.1:9002" "$3" && return 0
        kill -0 "$simulator_pid" 2>/dev/null || { cat "$3" >&2; fail "the simulator exited"; }
        sleep 0.1
    done
    cat "$3" >&2
    fail "the simulator did not start listening"
}

stop_simulator() {
    if [ -n "${simulator_pid:-}" ]; then
        kill "$simulator_pid" 2>/dev/null || true
        wait "$simulator_pid" 2>/dev/null || true
    fi
    simulator_pid=
}

# expect_transaction <consumer> <key> <scratch dir> [env assignments...]: one
# sale through the example consumer, whose verified reply echoes the request.
expect_transaction() {
    local consumer=$1 key=$2 scratch=$3 status=0 reply
    shift 3
    local request="{\"type\":\"sale\",\"amount\":1250,\"reference\":\"pkg-$(basename "$consumer")\"}"
    env "$@" timeout 60 "$consumer" 127.0.0.1 "$key" "$request" 10000 > "$scratch/reply" 2> "$scratch/error" \
        || status=$?
    [ "$status" -eq 0 ] || { cat "$scratch/error" >&2; fail "$consumer exited with $status"; }
    reply=$(cat "$scratch/reply")
    echo "$(basename "$consumer"): $reply"
    # The verified body of a signed reply: it starts at "{" (lead character
    # and hash removed) and echoes the request's reference.
    [[ "$reply" == "{"* ]] || fail "the reply is not a verified body: $reply"
    [[ "$reply" == *"pkg-$(basename "$consumer")"* ]] || fail "the reply does not echo the request: $reply"
}

# scratch_dir <name>: work is a fresh temporary directory, removed (and the
# simulator stopped) when the script exits.
scratch_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    simulator_pid=
    trap 'stop_simulator; rm -rf "$work"' EXIT
}
