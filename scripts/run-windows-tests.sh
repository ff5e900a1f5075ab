#!/usr/bin/env bash
# The Windows step: cross-builds the project with mingw-w64 into
# build/ci-windows (QOR_BUILD_BASE/ci-windows) and runs its tests under Wine
# through CTest (tests/support/wine-run.sh gives every test a prefix of its
# own). The build also makes the x86 SDK (ci-windows/x86), a native Release
# build (ci-windows/native) and the NuGet package (ci-windows/nuget), which
# the tests check too. Then the x86 build with its tests (ci-windows-x86) runs
# them under 32-bit Wine in a Debian root of its own (scripts/lib/wine-root.sh,
# made once and cached), against the native build's simulator. Installs the
# cross compilers, Wine, clang/lld, nuget, Mono and mmdebstrap first where
# missing (as root).
#
# Environment: QOR_JOBS (parallel jobs), QOR_BUILD_BASE (default ./build),
# QOR_CTEST_ARGS (extra ctest arguments).
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"
# shellcheck source=scripts/lib/wine-root.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/wine-root.sh"

QOR_PACKAGES=("${QOR_WINDOWS_PACKAGES[@]}")
qor_install_dependencies
cd "$QOR_ROOT" || exit 1

dir="${QOR_BUILD_BASE:-$QOR_ROOT/build}/ci-windows"
qor_say "windows: cross-configure and build in $dir"
# The NuGet package carries the arm64 step's library, when that step has made it.
arm64_bundle="${QOR_BUILD_ARM64:-${QOR_BUILD_BASE:-$QOR_ROOT/build}/ci-arm64}/bundle/linux-arm64"
[ -f "$arm64_bundle/libQOR_POS_SDK_CORE.so.1" ] || arm64_bundle=""
qor_configure_and_build "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$QOR_ROOT/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DQOR_LINUX_ARM64_BUNDLE="$arm64_bundle" || exit 1

# run_tests <build dir>: the build's suite through CTest, its log beside it.
run_tests() {
    # shellcheck disable=SC2086 # QOR_CTEST_ARGS is a list of words
    ctest --test-dir "$1" --output-on-failure --no-tests=error \
        -j "$(qor_jobs)" --timeout 900 ${QOR_CTEST_ARGS:-} 2>&1 | tee "$1/ctest.log"
    return "${PIPESTATUS[0]}"
}

status=0
start=$SECONDS
qor_say "windows: tests under Wine"
run_tests "$dir" || status=1
qor_say "windows x64: $((SECONDS - start))s"

start=$SECONDS
x86="${QOR_BUILD_BASE:-$QOR_ROOT/build}/ci-windows-x86"
if ! root="$(qor_wine_root)"; then
    echo "windows x86: the root with 32-bit Wine could not be made" >&2
    exit 1
fi
qor_say "windows x86: cross-configure and build in $x86, tests under 32-bit Wine in $root"
qor_configure_and_build "$x86" \
    -DCMAKE_TOOLCHAIN_FILE="$QOR_ROOT/cmake/toolchains/mingw-w64-i686.cmake" \
    -DQOR_WINE_ROOT="$root" \
    -DQOR_NATIVE_SIMULATOR="$dir/native/tools/terminal_simulator/qor-terminal-simulator" || exit 1
run_tests "$x86" || status=1
qor_say "windows x86 (root made or reused, build, tests): $((SECONDS - start))s"
exit "$status"
