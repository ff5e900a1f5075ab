#!/bin/sh
# Runs a Windows test program under Wine with a prefix of its own and returns
# its exit status. CTest calls it as the cross build's emulator:
#   wine-run.sh <program.exe> [arguments...]
# The first run of a build makes a template prefix (QOR_WINE_TEMPLATE, by
# default wine-prefix next to the build's CMakeCache.txt; a few seconds);
# every run then copies it, hard-linking the large read-only files, so that
# tests never share a prefix, a registry or a wineserver.
# A program may be preceded by "--com N=<device>": the prefix's COMN is then
# that device (a pseudo-terminal slave, say). QOR_WINE_LOADER names the loader
# that runs the program (default: wine64's); QOR_WINE_PRELOAD, libraries
# preloaded into it alone (LD_PRELOAD reaches every process started here).
set -u
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

com_links=""
while [ "${1:-}" = "--com" ]; do
    com_links="$com_links $2"
    shift 2
done
if [ $# -eq 0 ]; then
    echo "usage: wine-run.sh [--com N=<device>]... <program> [arguments...]" >&2
    exit 2
fi

# The build directory: the nearest directory above the program with a CMake cache.
build_dir_of() {
    dir="$(cd "$(dirname "$1")" && pwd)" || dir=/
    while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir="$(dirname "$dir")"; done
    echo "$dir"
}
template="${QOR_WINE_TEMPLATE:-$(build_dir_of "$1")/wine-prefix}"

# One test makes the template while the others wait for it.
(
    flock 9
    if [ ! -f "$template/.qor-ready" ]; then
        rm -rf "$template"
        WINEPREFIX="$template" "$WINE" wineboot --init >/dev/null 2>&1
        WINEPREFIX="$template" "$WINESERVER" -w
        rm -f "$template/dosdevices/com"*
        touch "$template/.qor-ready"
    fi
) 9>"$template.lock" || exit 1

prefix="$(mktemp -d "${TMPDIR:-/tmp}/qor-wine-XXXXXX")" || exit 1
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    WINEPREFIX="$prefix" "$WINESERVER" -k >/dev/null 2>&1
    WINEPREFIX="$prefix" "$WINESERVER" -w >/dev/null 2>&1
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
cp -al "$template/drive_c" "$prefix/" &&
    cp -a "$template/dosdevices" "$template/"*.reg "$template/.update-timestamp" "$prefix/" || exit 1
for link in $com_links; do
    ln -s "${link#*=}" "$prefix/dosdevices/com${link%%=*}" || exit 1
done
export WINEPREFIX="$prefix"

# A wineserver of this prefix, started here (inside the caller's network
# namespace, if any), quiet, ending when its last client has gone.
"$WINESERVER" -p0 >/dev/null 2>&1
if [ -n "${QOR_WINE_PRELOAD:-}" ]; then
    LD_PRELOAD="$QOR_WINE_PRELOAD" "${QOR_WINE_LOADER:-$WINE}" "$@"
else
    "${QOR_WINE_LOADER:-$WINE}" "$@"
fi
