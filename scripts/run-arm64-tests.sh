#!/usr/bin/env bash
# The arm64 Linux step: cross-builds the project with Debian's
# g++-aarch64-linux-gnu against a private sysroot of Debian's arm64 packages
# (scripts/lib/arm64-sysroot.sh, made once and cached) into build/ci-arm64
# (QOR_BUILD_BASE/ci-arm64), runs its suite under qemu-user-static
# (scripts/lib/arm64-binfmt.sh; the tests qemu cannot run are reported as
# skipped with their reason), then makes and checks the arm64 deliverables:
# the Debian packages (ci-arm64/packages), the aarch64 wheel and the
# self-contained library (ci-arm64/bundle/linux-arm64) that the Windows
# step's NuGet package carries. Installs the cross compiler, qemu and the
# build tools first where missing (as root).
#
# Environment: QOR_JOBS (parallel jobs), QOR_BUILD_BASE (default ./build),
# QOR_CTEST_ARGS (extra ctest arguments).
# shellcheck disable=SC2317 # the checks are functions run through check
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"
# shellcheck source=scripts/lib/arm64-sysroot.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/arm64-sysroot.sh"

QOR_PACKAGES=("${QOR_ARM64_PACKAGES[@]}")
qor_install_dependencies
cd "$QOR_ROOT" || exit 1

dir="${QOR_BUILD_BASE:-$QOR_ROOT/build}/ci-arm64"
sysroot="$(qor_arm64_sysroot)" || { echo "arm64: the sysroot could not be made" >&2; exit 1; }
start=$SECONDS
qor_say "arm64: cross-configure and build in $dir (sysroot $sysroot)"
qor_configure_and_build "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$QOR_ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DQOR_ARM64_SYSROOT="$sysroot" || exit 1
qor_say "arm64: build $((SECONDS - start))s"

status=0
start=$SECONDS
qor_say "arm64: tests under qemu-user-static"
# shellcheck disable=SC2086 # QOR_CTEST_ARGS is a list of words
bash "$QOR_ROOT/scripts/lib/arm64-binfmt.sh" "$sysroot" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    -j "$(qor_jobs)" --timeout 900 ${QOR_CTEST_ARGS:-} 2>&1 | tee "$dir/ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
qor_say "arm64: tests $((SECONDS - start))s"

# check <what> <command...>: one check of the deliverables.
check() {
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; status=1; fi
}
# is_arm64_elf <file>: an aarch64 ELF file.
is_arm64_elf() { aarch64-linux-gnu-readelf -h "$1" 2>/dev/null | grep -q 'Machine: *AArch64'; }
# deb_has_arm64_library <deb> <path>: the package is for arm64 and holds that arm64 file.
deb_has_arm64_library() {
    local unpacked
    unpacked="$(mktemp -d "${TMPDIR:-/tmp}/qor-arm64-deb-XXXXXX")" || return 1
    dpkg-deb -x "$1" "$unpacked" && [ "$(dpkg-deb -f "$1" Architecture)" = arm64 ] &&
        is_arm64_elf "$unpacked/$2"
    local result=$?
    rm -rf "$unpacked"
    return "$result"
}

qor_say "arm64: Debian packages, wheel and bundle"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$dir/packages" >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log" >&2; status=1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")"
runtime="$dir/packages/libqor-pos-sdk-core1_${version}-1_arm64.deb"
check "runtime package for arm64 with the arm64 library" \
    deb_has_arm64_library "$runtime" "usr/lib/aarch64-linux-gnu/libQOR_POS_SDK_CORE.so.$version"
check "its dependencies are the arm64 run-time's packages" \
    sh -c 'dpkg-deb -f "$1" Depends | grep -q "libcxx-serial1 (>= "' check "$runtime"
check "development package for arm64" test -f "$dir/packages/libqor-pos-sdk-core-dev_${version}-1_arm64.deb"
check "tools package for arm64 with the arm64 host" \
    deb_has_arm64_library "$dir/packages/qor-pos-sdk-tools_${version}-1_arm64.deb" usr/bin/qor_host
check "aarch64 wheel" sh -c 'ls "$1"/bindings/python/dist/*-manylinux_2_*_aarch64.whl' check "$dir"
check "self-contained arm64 library" is_arm64_elf "$dir/bundle/linux-arm64/libQOR_POS_SDK_CORE.so.1"
exit "$status"
