# shellcheck shell=bash
# A private arm64 sysroot for the cross build: Debian's arm64 packages of the
# serial library, GoogleTest/GoogleMock and the C and C++ run-times, at the
# versions installed on this machine for amd64, unpacked with dpkg-deb -x.
# Nothing is installed: installing :arm64 packages would make multiarch ask
# for upgrades of the machine's own glibc, and libcxx-serial-dev:arm64 cannot
# sit beside the amd64 one. apt runs with a state and cache of its own, so the
# machine's package lists and architectures stay as they are.
# Sourced by scripts/run-arm64-tests.sh.
#
# Kept under QOR_ARM64_SYSROOT_CACHE (default /var/cache/qor-arm64-sysroot),
# in a directory named by a digest of the package list and versions.

# Packages whose arm64 build goes into the sysroot, each at the version of
# the amd64 package of the same name installed here.
QOR_ARM64_SYSROOT_PACKAGES=(
    libcxx-serial1 libcxx-serial-dev
    libgtest-dev libgmock-dev
    libc6 libstdc++6 libgcc-s1
)

# qor_arm64_private_apt <state dir> <apt-get arguments...>
qor_arm64_private_apt() {
    local state="$1"
    shift
    apt-get -q -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State="$state/state" -o Dir::State::status="$state/status" \
        -o Dir::Cache="$state/cache" -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
        -o Debug::NoLocking=1 "$@"
}

# qor_arm64_sysroot: prints the sysroot's directory, making it when missing.
qor_arm64_sysroot() {
    local cache="${QOR_ARM64_SYSROOT_CACHE:-/var/cache/qor-arm64-sysroot}"
    local package version wanted=() key sysroot work deb
    for package in "${QOR_ARM64_SYSROOT_PACKAGES[@]}"; do
        version="$(dpkg-query -W -f='${Version}' "$package:amd64" 2>/dev/null)" ||
            { echo "arm64 sysroot: $package is not installed for amd64" >&2; return 1; }
        wanted+=("$package:arm64=$version")
    done
    key="$(printf '%s\n' "${wanted[@]}" | sha256sum | cut -c1-16)"
    sysroot="$cache/sysroot-$key"
    if [ -f "$sysroot/.qor-ready" ]; then
        echo "$sysroot"
        return 0
    fi
    mkdir -p "$cache" || return 1
    work="$(mktemp -d "$cache/partial-XXXXXX")" || return 1
    mkdir -p "$work/state/state/lists/partial" "$work/state/cache/archives/partial" "$work/debs" \
        "$work/sysroot" || return 1
    : >"$work/state/status"
    {
        echo "deb [arch=arm64] http://deb.debian.org/debian bookworm main"
        echo "deb [arch=arm64] http://deb.debian.org/debian bookworm-updates main"
        echo "deb [arch=arm64] http://deb.debian.org/debian-security bookworm-security main"
    } >"$work/state/sources.list"
    qor_say "arm64 sysroot: fetching ${wanted[*]}" >&2
    if ! qor_arm64_private_apt "$work/state" update >"$work/apt.log" 2>&1 ||
        ! (cd "$work/debs" && qor_arm64_private_apt "$work/state" download "${wanted[@]}") \
            >>"$work/apt.log" 2>&1; then
        tail -n 20 "$work/apt.log" >&2
        rm -rf "$work"
        return 1
    fi
    # Each package's name and version go into .qor-packages, which the arm64
    # Debian packages take their dependencies from (dpkg-shlibdeps knows
    # only the packages installed here).
    for deb in "$work"/debs/*.deb; do
        dpkg-deb -x "$deb" "$work/sysroot" &&
            dpkg-deb -f "$deb" Package Version | tr '\n' ' ' | sed 's/Package: \([^ ]*\) Version: \([^ ]*\) */\1 \2\n/' \
                >>"$work/sysroot/.qor-packages" || { rm -rf "$work"; return 1; }
    done
    touch "$work/sysroot/.qor-ready"
    # Another run may have made the same sysroot meanwhile: then that one stays.
    if [ ! -f "$sysroot/.qor-ready" ]; then
        rm -rf "$sysroot"
        mv "$work/sysroot" "$sysroot" || return 1
    fi
    rm -rf "$work"
    echo "$sysroot"
}
