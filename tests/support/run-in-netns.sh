#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up
# (127.0.0.0/8 and ::1), so that tests binding fixed ports never meet each
# other or anything else on this machine. Where no namespace can be made (not
# root), the command runs directly, holding a lock so that such tests still
# run one at a time; with --or-skip it is not run and the exit status is 77,
# which CTest reports as skipped.
#   run-in-netns.sh [--or-skip] <command> [arguments...]
or_skip=0
if [ "${1:-}" = "--or-skip" ]; then
    or_skip=1
    shift
fi
if [ $# -eq 0 ]; then
    echo "usage: run-in-netns.sh [--or-skip] <command> [arguments...]" >&2
    exit 2
fi
if unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' run-in-netns "$@"
fi
if [ "$or_skip" -eq 1 ]; then
    echo "SKIPPED: cannot create a network namespace (needs root or unprivileged user namespaces)"
    exit 77
fi
echo "run-in-netns: cannot make a network namespace; running without one, one such test at a time" >&2
exec flock "${TMPDIR:-/tmp}/qor-fixed-ports.lock" "$@"
