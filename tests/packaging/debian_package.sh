#!/usr/bin/env bash
# Builds the Debian package with CPack and checks what it holds: the library
# with its version links, the header, the CMake package and the pkg-config
# file, the control fields, and that a program builds against the unpacked
# tree through its pkg-config file.
#
#   debian_package.sh <build dir> <source dir> <libdir> <version>
set -euo pipefail
build=$1 source=$2 libdir=$3 version=$4
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/qor-pkg-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" > "$work/contents"
# dpkg-deb -c lists "perms owner size date time path" and " -> target" for links.
entry() { awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }' "$work/contents"; }
entry > "$work/paths"
expect_entry() {
    grep -qxF -- "$1" "$work/paths" || { cat "$work/paths" >&2; fail "the package does not hold: $1"; }
}
lib=./usr/$libdir
expect_entry "$lib/libQOR_POS_SDK_CORE.so.$version"
expect_entry "$lib/libQOR_POS_SDK_CORE.so.1 -> libQOR_POS_SDK_CORE.so.$version"
expect_entry "$lib/libQOR_POS_SDK_CORE.so -> libQOR_POS_SDK_CORE.so.1"
expect_entry "./usr/include/qor_pos_sdk.h"
expect_entry "$lib/cmake/QorPosSdk/QorPosSdkConfig.cmake"
expect_entry "$lib/cmake/QorPosSdk/QorPosSdkConfigVersion.cmake"
expect_entry "$lib/cmake/QorPosSdk/QorPosSdkTargets.cmake"
expect_entry "$lib/pkgconfig/qor-pos-sdk.pc"
! grep -qE '\.a$|qor_core' "$work/paths" || fail "internal build products in the package"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = libqor-pos-sdk-core ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx libcxx-serial1 \
    || fail "Depends lacks libcxx-serial1: $(field Depends)"

echo "--- the unpacked tree"
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
[ "$(soname_of "$tree/usr/$libdir/libQOR_POS_SDK_CORE.so.$version")" = libQOR_POS_SDK_CORE.so.1 ] \
    || fail "SONAME of the packaged library"
cmp -s "$tree/usr/include/qor_pos_sdk.h" "$source/include/qor_pos_sdk.h" || fail "the packaged header differs"
export PKG_CONFIG_PATH=$tree/usr/$libdir/pkgconfig
# shellcheck disable=SC2046 # pkg-config prints a list of words
cc -Wall -Wextra -Werror "$source/examples/ip_transaction.c" $(pkg-config --cflags --libs qor-pos-sdk) \
    -o "$work/consumer" || fail "building the example against the unpacked package"
echo "PASS"
