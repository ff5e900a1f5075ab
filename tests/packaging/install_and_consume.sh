#!/usr/bin/env bash
# Installs the built library into a temporary prefix, checks the installed
# layout, builds the example consumer against that prefix twice (CMake package,
# pkg-config) and runs both against the terminal simulator on loopback.
# Meant to run in a private network namespace: it uses ports 9002 and 9005.
#
#   install_and_consume.sh <build dir> <source dir> <libdir> <version> <simulator|none>
set -euo pipefail
build=$1 source=$2 libdir=$3 version=$4 simulator=$5
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

if [ "$simulator" = none ] || [ ! -x "$simulator" ]; then
    echo "SKIPPED: the terminal simulator (qor-terminal-simulator) is not built"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qor-pkg-consume.XXXXXX")
simulator_pid=
cleanup() {
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install into $prefix"; }

echo "--- installed layout"
lib=$prefix/$libdir
[ -f "$lib/libQOR_POS_SDK_CORE.so.$version" ] && [ ! -L "$lib/libQOR_POS_SDK_CORE.so.$version" ] \
    || fail "the library file libQOR_POS_SDK_CORE.so.$version is not installed in $lib"
expect_link "$lib/libQOR_POS_SDK_CORE.so.1" "libQOR_POS_SDK_CORE.so.$version"
expect_link "$lib/libQOR_POS_SDK_CORE.so" "libQOR_POS_SDK_CORE.so.1"
[ "$(soname_of "$lib/libQOR_POS_SDK_CORE.so.$version")" = libQOR_POS_SDK_CORE.so.1 ] \
    || fail "SONAME is '$(soname_of "$lib/libQOR_POS_SDK_CORE.so.$version")'"
cmp -s "$prefix/include/qor_pos_sdk.h" "$source/include/qor_pos_sdk.h" \
    || fail "the installed header differs from include/qor_pos_sdk.h"
grep -qx "#define QOR_POS_SDK_VERSION_STRING \"$version\"" "$prefix/include/qor_pos_sdk_version.h" \
    || fail "the installed version header does not give $version"
# The tools component, the man pages and the documents come along.
for f in bin/qor_host bin/qor-terminal-simulator "$libdir/qor-pos-sdk/libqor_modem_lines_shim.so" \
    share/man/man1/qor_host.1.gz share/man/man1/qor-terminal-simulator.1.gz share/man/man3/qor_pos_sdk.3.gz \
    share/doc/qor-pos-sdk/LICENSE share/doc/qor-pos-sdk/CHANGELOG.md share/doc/qor-pos-sdk/README.md; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
loaded=$("$prefix/bin/qor_host" state | sed -n 's/^library: //p')
[ "$(realpath "$loaded")" = "$(realpath "$lib/libQOR_POS_SDK_CORE.so.1")" ] \
    || fail "the installed qor_host loads '$loaded', not the installed library"
# An installed tool never looks into the build tree: neither the path of the
# build tree's library nor any path into the build directory is in it, and a
# tools-only install (no library beside it) does not find the build tree's.
! grep -qF "$build/libQOR_POS_SDK_CORE" "$prefix/bin/qor_host" \
    || fail "the installed qor_host holds the build tree's library path"
readelf -d "$prefix/bin/qor_host" | grep -qE 'R(UN)?PATH' && fail "the installed qor_host has a run-time search path"
cmake --install "$build" --prefix "$work/tools-only" --component tools > "$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install --component tools"; }
status=0
env -u QOR_POS_SDK_LIBRARY "$work/tools-only/bin/qor_host" state > "$work/state" 2>&1 || status=$?
! grep -qF "$build" "$work/state" || { cat "$work/state" >&2; fail "the tools-only qor_host loads the build tree's library"; }
[ "$status" -eq 0 ] || [ "$status" -eq 4 ] || { cat "$work/state" >&2; fail "tools-only qor_host state: status $status"; }
# The Debian packages' own files (copyright, overrides) stay out of a plain install.
[ -z "$(find "$prefix/share" -name copyright -o -name 'changelog.Debian.gz' -o -name lintian)" ] \
    || fail "Debian-only files in a plain install"
for f in QorPosSdkConfig.cmake QorPosSdkConfigVersion.cmake QorPosSdkTargets.cmake; do
    [ -f "$lib/cmake/QorPosSdk/$f" ] || fail "$lib/cmake/QorPosSdk/$f is not installed"
done
[ -f "$lib/pkgconfig/qor-pos-sdk.pc" ] || fail "qor-pos-sdk.pc is not installed"
stray=$(find "$prefix" -name '*.a' -o -name '*.o' -o -name '*qor_core*')
[ -z "$stray" ] || fail "internal build products installed: $stray"

echo "--- consumer through find_package(QorPosSdk)"
cmake -S "$source/examples" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release > "$work/cmake-consumer.log" 2>&1 \
    || { cat "$work/cmake-consumer.log" >&2; fail "configuring the example against $prefix"; }
found_dir=$(sed -n 's/^QorPosSdk_DIR:PATH=//p' "$work/cmake-consumer/CMakeCache.txt")
[ "$(realpath "$found_dir")" = "$(realpath "$lib/cmake/QorPosSdk")" ] \
    || fail "find_package took the package from $found_dir, not from $prefix"
cmake --build "$work/cmake-consumer" > "$work/cmake-build.log" 2>&1 \
    || { cat "$work/cmake-build.log" >&2; fail "building the example through the CMake package"; }
cmake_consumer=$work/cmake-consumer/qor_ip_transaction

echo "--- consumer through pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion qor-pos-sdk)" = "$version" ] || fail "pkg-config --modversion"
grep -qx "prefix=$prefix" "$lib/pkgconfig/qor-pos-sdk.pc" \
    || fail "qor-pos-sdk.pc does not name the install prefix: $(head -1 "$lib/pkgconfig/qor-pos-sdk.pc")"
pc_libdir=$(pkg-config --variable=libdir qor-pos-sdk)
[ "$(realpath "$pc_libdir")" = "$(realpath "$lib")" ] || fail "pkg-config libdir $pc_libdir is not $lib"
# shellcheck disable=SC2046 # pkg-config prints a list of words
cc -Wall -Wextra -Werror "$source/examples/ip_transaction.c" $(pkg-config --cflags --libs qor-pos-sdk) \
    -Wl,-rpath,"$pc_libdir" -o "$work/pc-consumer" || fail "building the example through pkg-config"
pc_consumer=$work/pc-consumer

for consumer in "$cmake_consumer" "$pc_consumer"; do
    resolved=$(resolved_library "$consumer")
    [ -n "$resolved" ] && [ "$(realpath "$resolved")" = "$(realpath "$lib/libQOR_POS_SDK_CORE.so.$version")" ] \
        || fail "$consumer loads the library from '$resolved', not from $prefix"
done

echo "--- transactions against the simulator"
key=pkg-test-key
start_simulator "$simulator" "$key" "$work/simulator.log"
for consumer in "$cmake_consumer" "$pc_consumer"; do
    expect_transaction "$consumer" "$key" "$work"
done

echo "--- a reply holding a byte above 0x7F reaches standard output as that byte"
timeout 60 "$pc_consumer" 127.0.0.1 "$key" "$(printf '{"note":"caf\351"}')" 10000 > "$work/reply" \
    || fail "the request with byte 0xE9 failed"
grep -q "$(printf 'caf\351')" "$work/reply" || { od -c "$work/reply" >&2; fail "byte 0xE9 lost in the reply"; }

echo "--- the README's C example, built as the README says"
awk '/^## One IP transaction in C/ { section = 1 } section && /^```c$/ { code = 1; next }
     code && /^```$/ { exit } code' "$source/README.md" > "$work/example.c"
[ -s "$work/example.c" ] || fail "no C example in README.md"
stop_simulator
start_simulator "$simulator" demo-key "$work/simulator.log"
# shellcheck disable=SC2046 # pkg-config prints a list of words
cc -Wall -Wextra -Werror "$work/example.c" $(pkg-config --cflags --libs qor-pos-sdk) -Wl,-rpath,"$pc_libdir" \
    -o "$work/readme-example" || fail "building the README's example"
timeout 60 "$work/readme-example" > "$work/readme-reply" || fail "the README's example failed"
grep -qx "library $version" "$work/readme-reply" && grep -q '^reply: {"status":"APPROVED"' "$work/readme-reply" \
    || { cat "$work/readme-reply" >&2; fail "the README's example printed no reply"; }

echo "--- an error reaches the consumer (nothing listens on 9002)"
stop_simulator
status=0
timeout 60 "$pc_consumer" 127.0.0.1 "$key" '{"type":"sale"}' 2000 > "$work/reply" 2> "$work/error" || status=$?
[ "$status" -eq 1 ] || fail "expected exit status 1 without a terminal, got $status"
grep -q "error 4: Connection error. Target device cannot be reached." "$work/error" \
    || { cat "$work/error" >&2; fail "the connect failure was not reported"; }
echo "PASS"
