#!/bin/sh
# Runs a command with arm64 programs runnable as they are: inside a user and
# mount namespace of its own, with a binfmt_misc instance of that namespace
# in which qemu-user-static is registered for arm64 ELF files. The machine's
# own registrations are left untouched. User and group ids 0 to 65535 keep
# their numbers inside (tests drop root to nobody). The sysroot given is the
# root that qemu loads the programs' libraries from (QEMU_LD_PREFIX).
#   arm64-binfmt.sh <sysroot> <command> [arguments...]
set -eu
sysroot="$1"
shift
export QEMU_LD_PREFIX="$sysroot"
gate="$(mktemp -u "${TMPDIR:-/tmp}/qor-binfmt-XXXXXX")"
mkfifo "$gate"
trap 'rm -f "$gate"' EXIT
# The namespace's process waits at the gate until its id maps are written.
unshare --user --mount --propagation private sh -c '
    read -r _ <"$0" || exit 1
    mount -t binfmt_misc qor-binfmt /proc/sys/fs/binfmt_misc || exit 1
    magic="\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00"
    mask="\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff"
    # F: qemu is opened now, so it runs in any mount namespace or root below.
    printf "%s" ":qor-aarch64:M::$magic:$mask:/usr/bin/qemu-aarch64-static:F" \
        >/proc/sys/fs/binfmt_misc/register || exit 1
    exec "$@"' "$gate" "$@" &
inside=$!
trap 'kill "$inside" 2>/dev/null' TERM INT
# Its maps can be written once unshare has made the user namespace.
while [ "$(readlink "/proc/$inside/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$inside" 2>/dev/null || exit 1
    sleep 0.01
done
status=0
if echo "0 0 65536" >"/proc/$inside/uid_map" && echo "0 0 65536" >"/proc/$inside/gid_map"; then
    echo go >"$gate"
else
    kill "$inside"
fi
wait "$inside" || status=$?
exit "$status"
