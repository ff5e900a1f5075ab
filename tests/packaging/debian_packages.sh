#!/usr/bin/env bash
# Builds the three Debian packages with CPack, checks them with lintian (no
# error, no warning) and checks their shape: contents, control fields, the
# runtime package's shlibs, symbols and ldconfig trigger. Then installs them
# with dpkg into a throwaway root, builds the example shipped in the -dev
# package through its CMake package and its pkg-config file, runs both and the
# packaged qor_host against the packaged simulator, and purges the packages.
# Meant to run in a private network namespace: it uses ports 9002 and 9005.
#
#   debian_packages.sh <build dir> <source dir> <libdir> <version>
set -euo pipefail
build=$1 source=$2 libdir=$3 version=$4
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

command -v lintian > /dev/null || fail "lintian is not installed (Debian package lintian)"
multiarch=$(cc -print-multiarch)
[ "$libdir" = "lib/$multiarch" ] \
    || fail "CMAKE_INSTALL_LIBDIR is '$libdir', not lib/$multiarch (a build directory configured before the multiarch default: remove its CMakeCache.txt)"
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-pkg-deb.XXXXXX")
simulator_pid=
cleanup() {
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
runtime=$work/out/libqor-pos-sdk-core1_${version}-1_$arch.deb
dev=$work/out/libqor-pos-sdk-core-dev_${version}-1_$arch.deb
tools=$work/out/qor-pos-sdk-tools_${version}-1_$arch.deb
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 3 ] && [ -f "$runtime" ] && [ -f "$dev" ] && [ -f "$tools" ] \
    || fail "expected the three packages, found: ${debs[*]}"

echo "--- reproducible: packed again from the same tree, byte for byte the same"
sleep 1  # a later second, so that only a fixed date can make the file times agree
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/again") > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack -G DEB, second time"; }
for deb in "${debs[@]}"; do
    cmp "$deb" "$work/again/$(basename "$deb")" || fail "$(basename "$deb") differs when packed again"
done

echo "--- lintian"
status=0
lintian --fail-on error,warning --display-level ">=pedantic" "${debs[@]}" > "$work/lintian" 2>&1 || status=$?
cat "$work/lintian"
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings"

echo "--- contents"
# paths_of <deb>: the package's paths, link targets after " -> ".
paths_of() { dpkg-deb -c "$1" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }'; }
expect_paths() {
    local deb=$1 path
    shift
    paths_of "$deb" > "$work/paths"
    for path in "$@"; do
        grep -qxF -- "$path" "$work/paths" || { cat "$work/paths" >&2; fail "$(basename "$deb") lacks $path"; }
    done
}
lib=./usr/$libdir
expect_paths "$runtime" "$lib/libQOR_POS_SDK_CORE.so.$version" \
    "$lib/libQOR_POS_SDK_CORE.so.1 -> libQOR_POS_SDK_CORE.so.$version"
expect_paths "$dev" "$lib/libQOR_POS_SDK_CORE.so -> libQOR_POS_SDK_CORE.so.1" ./usr/include/qor_pos_sdk.h \
    ./usr/include/qor_pos_sdk_version.h "$lib/cmake/QorPosSdk/QorPosSdkConfig.cmake" \
    "$lib/pkgconfig/qor-pos-sdk.pc" ./usr/share/man/man3/qor_pos_sdk.3.gz \
    ./usr/share/doc/libqor-pos-sdk-core-dev/examples/ip_transaction.c
expect_paths "$tools" ./usr/bin/qor_host ./usr/bin/qor-terminal-simulator \
    "$lib/qor-pos-sdk/libqor_modem_lines_shim.so" ./usr/share/man/man1/qor_host.1.gz \
    ./usr/share/man/man1/qor-terminal-simulator.1.gz
for deb in "${debs[@]}"; do
    package=$(dpkg-deb -f "$deb" Package)
    expect_paths "$deb" "./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.Debian.gz" \
        "./usr/share/doc/$package/changelog.gz"
    head -1 < <(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright") \
        | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
        || fail "$package: the copyright file is not machine-readable"
    ! paths_of "$deb" | grep -qE '\.a$|qor_core' || fail "$package: internal build products"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$package: Version $(dpkg-deb -f "$deb" Version)"
    [ "$(dpkg-deb -f "$deb" Maintainer)" = "QOR POS SDK Team <pos-sdk@qor.example>" ] \
        || fail "$package: Maintainer $(dpkg-deb -f "$deb" Maintainer)"
done
! paths_of "$dev" | sed 's/ -> .*//' | grep -qE 'bin/|\.so\.' || fail "the -dev package holds tools or the runtime library"
# Documents over 4 KiB are shipped compressed (the copyright file and the
# examples excepted); the README and the docs are among them.
for deb in "${debs[@]}"; do
    large=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ && $3 > 4096 { print $6 }' |
        grep '^\./usr/share/doc/' | grep -vE '\.gz$|/copyright$|/examples/' || true)
    [ -z "$large" ] || fail "$(basename "$deb"): uncompressed documents over 4 KiB: $large"
done
expect_paths "$dev" ./usr/share/doc/libqor-pos-sdk-core-dev/README.md.gz \
    ./usr/share/doc/libqor-pos-sdk-core-dev/api-reference.md.gz
! paths_of "$runtime" | grep -qE 'include/|bin/' || fail "the runtime package holds more than the library"

echo "--- control fields and files"
[ "$(dpkg-deb -f "$dev" Depends)" = "libqor-pos-sdk-core1 (= $version-1)" ] \
    || fail "-dev Depends: $(dpkg-deb -f "$dev" Depends)"
# The newest version any export was added in: what a package built against
# this one, and the tools, need at least.
newest=$(sed -n 's/^ QOR_[A-Za-z]*@[^ ]* \([0-9.]*\)$/\1/p' "$source/cmake/debian/symbols" | sort -V | tail -1)
dpkg-deb -f "$tools" Depends | grep -qF "libqor-pos-sdk-core1 (>= $newest)" \
    || fail "tools Depends: $(dpkg-deb -f "$tools" Depends)"
dpkg-deb -f "$runtime" Depends | grep -q "libcxx-serial1" || fail "runtime Depends: $(dpkg-deb -f "$runtime" Depends)"
for deb in "$runtime" "$dev"; do
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb"): Multi-Arch"
done
control=$work/control
dpkg-deb --control "$runtime" "$control"
[ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] || fail "the runtime package has maintainer scripts"
grep -qx "activate-noawait ldconfig" "$control/triggers" || fail "no ldconfig trigger"
grep -qxF "libQOR_POS_SDK_CORE 1 libqor-pos-sdk-core1 (>= $newest)" "$control/shlibs" || fail "shlibs: $(cat "$control/shlibs")"
# The symbols file names exactly the library's exports (the version node as
# node@node, as dpkg-gensymbols writes it).
nm -D --defined-only "$build/libQOR_POS_SDK_CORE.so.$version" |
    awk '{ s = $3; sub(/@@/, "@", s); if (s !~ /@/) s = s "@" s; print s }' | sort > "$work/exports"
sed -n 's/^ \([^ ]*\) [0-9.]*$/\1/p' "$control/symbols" | sort > "$work/symbols"
diff "$work/exports" "$work/symbols" || fail "the symbols file differs from the exports"
# The version of each package, and each export's against the header.
bash "$source/tests/packaging/release_artefacts.sh" "$source" "$version" "${debs[@]}" > "$work/release.log" 2>&1 ||
    { cat "$work/release.log" >&2; fail "the packages' versions"; }

echo "--- installed into a throwaway root"
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
# The root's dpkg database knows the packages ours depend on as installed
# (their files stay on the host), so that dpkg checks the dependencies.
dependencies=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
    tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -v '^libqor-pos-sdk' | sort -u)
: > "$admin/status"
for package in $dependencies; do
    dpkg-query -s "$package" >> "$admin/status" || fail "$package is not installed on this machine"
    echo >> "$admin/status"
    : > "$admin/info/$(dpkg-query -W -f='${binary:Package}' "$package").list"
done
dpkg --root="$root" --log=/dev/null -i "$runtime" "$dev" "$tools" > "$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log" >&2; fail "dpkg -i into $root"; }
for package in libqor-pos-sdk-core1 libqor-pos-sdk-core-dev qor-pos-sdk-tools; do
    [ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$package")" = "ii " ] \
        || fail "$package is not installed in $root"
done
usr=$root/usr
"$usr/bin/qor_host" --version | grep -qx "qor_host $version" || fail "qor_host --version"
# The packaged tool knows no build directory to load a library from.
! grep -qF "$build" "$usr/bin/qor_host" || fail "the packaged qor_host names the build directory $build"
"$usr/bin/qor_host" state > "$work/state" || fail "the packaged qor_host state"
grep -qx "library: $usr/bin/../$libdir/libQOR_POS_SDK_CORE.so.1" "$work/state" \
    && grep -qx "version: $version" "$work/state" || { cat "$work/state" >&2; fail "qor_host state"; }

echo "--- the packaged example, through the CMake package and pkg-config"
examples=$usr/share/doc/libqor-pos-sdk-core-dev/examples
cmake -S "$examples" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$usr" > "$work/consumer.log" 2>&1 \
    && cmake --build "$work/cmake-consumer" >> "$work/consumer.log" 2>&1 \
    || { cat "$work/consumer.log" >&2; fail "building the example through the CMake package"; }
# The .pc file names /usr, as Debian's do; the sysroot maps it into the root.
grep -qx "prefix=/usr" "$usr/$libdir/pkgconfig/qor-pos-sdk.pc" \
    || fail "the packaged qor-pos-sdk.pc does not say prefix=/usr: $(head -1 "$usr/$libdir/pkgconfig/qor-pos-sdk.pc")"
export PKG_CONFIG_PATH=$usr/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
[ "$(pkg-config --modversion qor-pos-sdk)" = "$version" ] || fail "pkg-config --modversion"
[ "$(pkg-config --variable=libdir qor-pos-sdk)" = "$root/usr/$libdir" ] || fail "pkg-config libdir"
# shellcheck disable=SC2046 # pkg-config prints a list of words
cc -Wall -Wextra -Werror "$examples/ip_transaction.c" $(pkg-config --cflags --libs qor-pos-sdk) \
    -o "$work/pc-consumer" || fail "building the example through pkg-config"
key=pkg-deb-key
start_simulator "$usr/bin/qor-terminal-simulator" "$key" "$work/simulator.log"
for consumer in "$work/cmake-consumer/qor_ip_transaction" "$work/pc-consumer"; do
    [ "$(realpath "$(LD_LIBRARY_PATH=$usr/$libdir resolved_library "$consumer")")" = \
        "$(realpath "$usr/$libdir/libQOR_POS_SDK_CORE.so.$version")" ] || fail "$consumer loads another library"
    expect_transaction "$consumer" "$key" "$work" "LD_LIBRARY_PATH=$usr/$libdir"
done
"$usr/bin/qor_host" ip --address 127.0.0.1 --key "$key" --request '{"amount":100}' --timeout 10000 \
    > "$work/reply" 2> "$work/error" || { cat "$work/error" >&2; fail "the packaged qor_host ip"; }
grep -q '"status":"APPROVED"' "$work/reply" || fail "qor_host reply: $(cat "$work/reply")"
stop_simulator

echo "--- purged again"
dpkg --root="$root" --log=/dev/null --purge qor-pos-sdk-tools libqor-pos-sdk-core-dev libqor-pos-sdk-core1 \
    > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge in $root"; }
left=$(find "$root" ! -type d ! -path "$admin/*")
[ -z "$left" ] || fail "files left after the purge: $left"
echo "PASS"
