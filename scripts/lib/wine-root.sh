# shellcheck shell=bash
# A Debian 12 root of its own with 32-bit and 64-bit Wine, for running the x86
# DLL's tests: wine32 cannot be installed on the machine itself without
# upgrading many of its packages. Sourced by scripts/run-windows-tests.sh.
#
# The root is made once with mmdebstrap under QOR_WINE_ROOT_CACHE (default
# /var/cache/qor-wine-root), in a directory named by a digest of what goes
# into it (suite, architectures, mirror lines, package list), and reused
# while that stays the same. Tests enter it through tests/support/wine-in-root.sh.

QOR_WINE_ROOT_SUITE=bookworm
QOR_WINE_ROOT_ARCHITECTURES=amd64,i386
QOR_WINE_ROOT_PACKAGES=(wine wine32 wine64)

# The machine's own mirrors for the suite, as one-line sources.
qor_wine_root_mirrors() {
    echo "deb http://deb.debian.org/debian $QOR_WINE_ROOT_SUITE main"
    echo "deb http://deb.debian.org/debian $QOR_WINE_ROOT_SUITE-updates main"
    echo "deb http://deb.debian.org/debian-security $QOR_WINE_ROOT_SUITE-security main"
}

# qor_wine_root: prints the root's directory, making it first when missing.
qor_wine_root() {
    local cache="${QOR_WINE_ROOT_CACHE:-/var/cache/qor-wine-root}" key root partial
    key="$({
        echo "$QOR_WINE_ROOT_SUITE $QOR_WINE_ROOT_ARCHITECTURES"
        qor_wine_root_mirrors
        printf '%s\n' "${QOR_WINE_ROOT_PACKAGES[@]}"
    } | sha256sum | cut -c1-16)"
    root="$cache/root-$key"
    if [ -f "$root/.qor-ready" ]; then
        echo "$root"
        return 0
    fi
    mkdir -p "$cache" || return 1
    partial="$(mktemp -d "$cache/partial-XXXXXX")" || return 1
    qor_say "wine root: making $root with mmdebstrap (once)" >&2
    local packages
    packages="$(IFS=,; echo "${QOR_WINE_ROOT_PACKAGES[*]}")"
    if ! qor_wine_root_mirrors | mmdebstrap --mode=root --variant=apt \
        --architectures="$QOR_WINE_ROOT_ARCHITECTURES" --include="$packages" \
        --aptopt='APT::Install-Recommends "false"' \
        "$QOR_WINE_ROOT_SUITE" "$partial/root" - >"$partial.log" 2>&1; then
        tail -n 30 "$partial.log" >&2
        rm -rf "$partial" "$partial.log"
        return 1
    fi
    touch "$partial/root/.qor-ready"
    # Another run may have made the same root meanwhile: then that one stays.
    if [ ! -f "$root/.qor-ready" ]; then
        rm -rf "$root"
        mv "$partial/root" "$root" || return 1
    fi
    rm -rf "$partial" "$partial.log"
    echo "$root"
}
