#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that the terminal's fixed ports (9002, 9005) are private to it. Where no
# namespace can be made (not root), the test is skipped: exit status 77, which
# CTest reports as skipped.
if [ $# -eq 0 ]; then
    echo "usage: in-netns-or-skip.sh <command> [arguments...]" >&2
    exit 2
fi
if ! unshare --net true 2>/dev/null; then
    echo "SKIPPED: cannot create a network namespace (needs root or unprivileged user namespaces)"
    exit 77
fi
exec unshare --net sh -c 'ip link set lo up && exec "$@"' in-netns-or-skip "$@"
