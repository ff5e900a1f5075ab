#!/usr/bin/env bash
# The Windows step: cross-builds the project with mingw-w64 into
# build/ci-windows (QOR_BUILD_BASE/ci-windows) and runs its tests under Wine
# through CTest (tests/support/wine-run.sh gives every test a prefix of its
# own). The build also makes the x86 SDK (ci-windows/x86), a native Release
# build (ci-windows/native) and the NuGet package (ci-windows/nuget), which
# the tests check too. Installs the cross compilers, Wine, clang/lld, nuget
# and Mono first where missing (as root).
#
# Environment: QOR_JOBS (parallel jobs), QOR_BUILD_BASE (default ./build),
# QOR_CTEST_ARGS (extra ctest arguments).
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

QOR_PACKAGES=("${QOR_WINDOWS_PACKAGES[@]}")
qor_install_dependencies
cd "$QOR_ROOT" || exit 1

dir="${QOR_BUILD_BASE:-$QOR_ROOT/build}/ci-windows"
qor_say "windows: cross-configure and build in $dir"
qor_configure_and_build "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$QOR_ROOT/cmake/toolchains/mingw-w64-x86_64.cmake" || exit 1

qor_say "windows: tests under Wine"
# shellcheck disable=SC2086 # QOR_CTEST_ARGS is a list of words
ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    -j "$(qor_jobs)" --timeout 900 ${QOR_CTEST_ARGS:-} 2>&1 | tee "$dir/ctest.log"
exit "${PIPESTATUS[0]}"
