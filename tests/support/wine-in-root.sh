#!/bin/sh
# The x86 build's emulator: runs wine-run.sh (beside this script) inside the
# Debian root with 32-bit Wine (scripts/lib/wine-root.sh), entered through a
# private mount namespace and chroot. The caller's network namespace, its
# processes, devices and /tmp stay shared, so native peers started outside
# talk to the program inside over loopback or a pseudo-terminal, and files
# named by the tests are the same inside and out.
#   wine-in-root.sh [--com N=<device>]... <program.exe> [arguments...]
# The root is QOR_WINE_ROOT, or the QOR_WINE_ROOT of the CMake cache of the
# build the program belongs to. The source and build trees appear in the root
# at their own paths; temporary files go into the build tree (TMPDIR), as
# Wine's prefixes are copied with hard links from the template there.
set -u
here="$(cd "$(dirname "$0")" && pwd)"

program=""
for argument in "$@"; do
    case "$argument" in
        --com | [0-9]*=*) ;;
        *) program="$argument"; break ;;
    esac
done
[ -n "$program" ] || { echo "usage: wine-in-root.sh [--com N=<device>]... <program> [arguments...]" >&2; exit 2; }
build="$(cd "$(dirname "$program")" && pwd)"
while [ "$build" != "/" ] && [ ! -f "$build/CMakeCache.txt" ]; do build="$(dirname "$build")"; done
root="${QOR_WINE_ROOT:-$(sed -n 's/^QOR_WINE_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")}"
if [ -z "$root" ] || [ ! -x "$root/usr/lib/wine/wine" ]; then
    echo "wine-in-root: no root with 32-bit Wine (QOR_WINE_ROOT='$root')" >&2
    exit 1
fi
# A preloaded library (the modem-line shim, 32-bit here) goes to the Wine
# process alone, not to the tools on the way into the root.
QOR_WINE_PRELOAD="${LD_PRELOAD:-}"
export QOR_WINE_PRELOAD
unset LD_PRELOAD
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$build/CMakeCache.txt")"
mkdir -p "$build/tmp"

exec unshare --mount --propagation private sh -c '
    root="$1" source_dir="$2" build="$3" cwd="$4"
    shift 4
    # The root is a mount point of its own; the system trees come from here.
    mount --bind "$root" "$root" &&
        mount --rbind /proc "$root/proc" && mount --rbind /sys "$root/sys" &&
        mount --rbind /dev "$root/dev" && mount --rbind /tmp "$root/tmp" || exit 1
    for tree in "$source_dir" "$build"; do
        mkdir -p "$root$tree" && mount --rbind "$tree" "$root$tree" || exit 1
    done
    # The programs are 32-bit: the 32-bit loader runs them directly. Inside,
    # the caller'"'"'s directory stays the current one where the root has it.
    exec chroot "$root" env LANG=C.UTF-8 TMPDIR="$build/tmp" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        QOR_WINE_LOADER=/usr/lib/wine/wine \
        sh -c '"'"'cd "$0" 2>/dev/null || cd /; exec sh "$@"'"'"' "$cwd" "$@"' \
    wine-in-root "$root" "$source_dir" "$build" "$PWD" "$here/wine-run.sh" "$@"
