# shellcheck shell=bash
# Shared by scripts/run-main.sh and scripts/run-tests.sh (sourced, not run).
# Installs what a fresh Debian 12 machine lacks, and configures and builds the
# project in a build directory of its own.

QOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export QOR_ROOT

# Everything the build, the tests, the fuzz targets and the tools need
# (patchelf gives the serial library the wheel carries a name of its own).
QOR_PACKAGES=(
    cmake make g++ pkg-config binutils patchelf
    clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
    libgtest-dev libgmock-dev libbenchmark-dev
    libcxx-serial-dev
    iproute2 util-linux procps
    python3 python3-pytest python3-venv python3-setuptools python3-wheel python3-pip
    lintian scdoc
    mono-mcs mono-runtime nunit-console libnunit-cil-dev
)

# What scripts/run-main.sh needs to build the library and the two tools: no
# test, fuzzing, packaging or binding tool chain.
# shellcheck disable=SC2034 # read by scripts/run-main.sh
QOR_MAIN_PACKAGES=(cmake make g++ libcxx-serial-dev)

# The Windows step (scripts/run-windows-tests.sh): the posix-thread mingw-w64
# cross compilers (x64 and x86), GoogleTest's sources, Wine to run console
# programs, clang, lld and llvm-dlltool for the MSVC import library and the
# MSVC-ABI host, nuget and Mono for the NuGet package and its test, and what
# the native build (simulator, Linux library, .NET assembly) and the peers of
# the tests need; mmdebstrap for the root with 32-bit Wine and the i386 C
# compiler for the modem-line shim that 32-bit Wine preloads.
# shellcheck disable=SC2034 # read by scripts/run-windows-tests.sh
QOR_WINDOWS_PACKAGES=(
    cmake make
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest
    wine64
    clang-14 lld-14 llvm-14
    nuget mono-devel mono-mcs mono-runtime
    g++ libcxx-serial-dev python3 binutils patchelf
    iproute2 util-linux
    mmdebstrap gcc-i686-linux-gnu libc6-dev-i386-cross
)

# The arm64 step (scripts/run-arm64-tests.sh): the arm64 cross compiler,
# qemu-user-static to run its programs, and the build and packaging tools.
# shellcheck disable=SC2034 # read by scripts/run-arm64-tests.sh
QOR_ARM64_PACKAGES=(
    cmake make g++-aarch64-linux-gnu qemu-user-static
    g++ libcxx-serial-dev libgtest-dev libgmock-dev
    python3 python3-setuptools python3-wheel python3-pip
    dpkg-dev patchelf iproute2 util-linux
)

qor_say() { printf '==> %s\n' "$*"; }
qor_fail() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Parallel jobs: the machines are shared 2-core boxes, so 2 unless told
# otherwise (QOR_JOBS) or running in CI, which has the machine to itself.
qor_jobs() {
    if [ -n "${QOR_JOBS:-}" ]; then
        echo "$QOR_JOBS"
    elif [ "${CI:-}" = "true" ]; then
        nproc
    else
        echo 2
    fi
}

# The packages named (QOR_PACKAGES when none are) that are not installed,
# one per line.
qor_missing_packages() {
    local package status
    [ $# -gt 0 ] || set -- "${QOR_PACKAGES[@]}"
    for package in "$@"; do
        status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)"
        case "$status" in
            ii*) ;;
            *) echo "$package" ;;
        esac
    done
}

# qor_install_dependencies [package...]: installs the missing ones of the
# packages named (QOR_PACKAGES when none are) when root; fails with the list
# otherwise. A machine that has everything runs no apt-get at all.
qor_install_dependencies() {
    command -v dpkg-query >/dev/null 2>&1 ||
        qor_fail "dpkg-query not found: these scripts expect a Debian machine"
    local missing
    missing="$(qor_missing_packages "$@" | tr '\n' ' ')"
    missing="${missing% }"
    if [ -z "$missing" ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        qor_fail "missing packages: $missing
Install them as root:  apt-get install $missing
or run this script as root, and it installs them itself."
    fi
    qor_say "installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || qor_fail "apt-get update failed"
    # shellcheck disable=SC2086 # one word per package
    apt-get install -y -q --no-install-recommends $missing || qor_fail "apt-get install failed"
}

# qor_configure_and_build <build dir> [cmake options...]
# Configures (once; later runs reuse the cache) and builds everything.
qor_configure_and_build() {
    local dir="$1"
    shift
    cmake -S "$QOR_ROOT" -B "$dir" "$@" || return 1
    cmake --build "$dir" -j "$(qor_jobs)" || return 1
}
