#!/usr/bin/env bash
# What every release artefact must carry: one version, the project's, and the
# licence texts. Always checked against the sources:
#   - each "Since X.Y.Z" of the public header names a released version or the
#     current one (a dated section of CHANGELOG.md), and the current version
#     has its dated section;
#   - cmake/debian/symbols gives every export the header declares exactly
#     one line, at the version of the export's "Since";
#   - the artefact names the documents show carry the current version.
# Then each artefact given, by its kind:
#   .so.*  the library: its file and SONAME, and its exports are the header's
#   .deb   its Version; the runtime package's symbols file and shlibs
#   .whl   its name and metadata version, the Apache-2.0 LICENSE, the notices
#   .nupkg its nuspec version and framework groups, the assemblies' version,
#          LICENSE, the notices of the serial and the Windows runtime libraries
#   .zip   a Windows SDK: its name, the version header, the DLL's version
#          resource and PE minimum Windows version, LICENSE, notices, readme
#   .pc    pkg-config Version;  *ConfigVersion.cmake  the CMake package version
#
#   release_artefacts.sh <source dir> <version> [artefact or directory...]
# A directory stands for the wheels, NuGet packages and zips in it.
set -euo pipefail
source=$1 version=$2
shift 2
artefacts=()
for given in "$@"; do
    if [ -d "$given" ]; then
        found=$(find "$given" -maxdepth 1 -type f \( -name '*.whl' -o -name '*.nupkg' -o -name '*.zip' \) | sort)
        [ -n "$found" ] || { echo "FAIL: no artefact in $given" >&2; exit 1; }
        mapfile -t -O "${#artefacts[@]}" artefacts <<< "$found"
    else
        artefacts+=("$given")
    fi
done
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
scratch_dir qor-release
header=$source/include/qor_pos_sdk.h
major=${version%%.*}

echo "--- the header's versions"
released=$(sed -n 's/^## \[\([0-9]*\.[0-9]*\.[0-9]*\)\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/\1/p' "$source/CHANGELOG.md")
grep -qxF "$version" <<< "$released" || fail "CHANGELOG.md has no dated section for $version"
for since in $(grep -oiE 'since [0-9]+\.[0-9]+\.[0-9]+' "$header" | awk '{ print $2 }' | sort -u); do
    grep -qxF "$since" <<< "$released" || fail "the header says Since $since, neither released nor $version"
done
grep -q "QOR_POS_SDK_VERSION_STRING \"@PROJECT_VERSION@\"" "$source/cmake/qor_pos_sdk_version.h.in" ||
    fail "the version header is not made from the project version"

# export_since: "<export> <version>" for every export of the header, the
# version being the first "Since" of the comment just above its declaration.
export_since() {
    awk '
        /\/\*/ { comment = "" ; in_comment = 1 }
        in_comment { comment = comment " " $0 }
        /\*\// { in_comment = 0 }
        /^QOR_API/ {
            if (match($0, /QOR_[A-Za-z]+\(/)) {
                name = substr($0, RSTART, RLENGTH - 1)
                since = ""
                if (match(comment, /Since [0-9]+\.[0-9]+\.[0-9]+/)) since = substr(comment, RSTART + 6, RLENGTH - 6)
                print name, since
            }
            comment = ""
        }' "$header" | sort
}
export_since > "$work/since"
[ -s "$work/since" ] || fail "no export found in $header"
if awk '$2 == "" { bad = 1; print "no Since for " $1 > "/dev/stderr" } END { exit !bad }' "$work/since"; then
    fail "an export's comment gives no version"
fi

# The SDK-style .NET project reads the version from CMakeLists.txt itself:
# its <Version> evaluated by xbuild, where Mono has it.
if command -v xbuild > /dev/null; then
    csproj=$source/bindings/dotnet/QorPosSdk.csproj
    {
        echo '<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003" DefaultTargets="Show"><PropertyGroup>'
        grep -o '<Version>.*</Version>' "$csproj" | sed "s|\$(MSBuildThisFileDirectory)|$(dirname "$csproj")/|"
        echo '</PropertyGroup><Target Name="Show"><Message Text="version=$(Version)" Importance="high" /></Target></Project>'
    } > "$work/version.proj"
    xbuild /nologo "$work/version.proj" > "$work/version.log" 2>&1 || true
    grep -qE "version=$version\$" "$work/version.log" ||
        { cat "$work/version.log" >&2; fail "QorPosSdk.csproj does not read the version $version"; }
fi

echo "--- the Debian symbols file against the header"
sed -n 's/^ \(QOR_[A-Za-z]*\)@QOR_POS_SDK_CORE_[0-9]* \([0-9.]*\)$/\1 \2/p' "$source/cmake/debian/symbols" \
    | sort > "$work/symbols"
diff "$work/since" "$work/symbols" > "$work/symbols.diff" ||
    { cat "$work/symbols.diff" >&2; fail "cmake/debian/symbols differs from the header's exports and their Since (< header, > symbols)"; }

echo "--- the documents' artefact names"
grep -rhoE '(libqor-pos-sdk-core1|libqor-pos-sdk-core-dev|qor-pos-sdk-tools)_[0-9]+\.[0-9]+\.[0-9]+-|qor_pos_sdk-[0-9]+\.[0-9]+\.[0-9]+-py3|Qor\.PosSdk\.[0-9]+\.[0-9]+\.[0-9]+\.nupkg|libQOR_POS_SDK_CORE-[0-9]+\.[0-9]+\.[0-9]+-windows' \
    "$source/README.md" "$source/docs" "$source/bindings/python/README.md" "$source/bindings/dotnet/README.md" \
    | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | sort -u > "$work/document_versions"
[ "$(cat "$work/document_versions")" = "$version" ] ||
    fail "the documents name artefacts of version(s) $(tr '\n' ' ' < "$work/document_versions")instead of $version alone"

# expect_apache <file>: the full text of the Apache License 2.0.
expect_apache() {
    grep -q "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION" "$1" &&
        grep -q "END OF TERMS AND CONDITIONS" "$1" && [ "$(wc -l < "$1")" -gt 150 ] ||
        fail "$2: LICENSE is not the full text of the Apache License 2.0"
}
# expect_windows_notices <file> <what>: winpthreads, libstdc++ and libgcc with their licences.
expect_windows_notices() {
    local text
    for text in "winpthreads" "Copyright: 2011-2016 mingw-w64 project" "Permission is hereby granted, free of charge" \
        "libstdc++" "libgcc" "GCC RUNTIME LIBRARY EXCEPTION" "GNU GENERAL PUBLIC LICENSE" \
        "TERMS AND CONDITIONS"; do
        grep -qF -- "$text" "$1" || fail "$2: THIRD-PARTY-NOTICES.txt lacks \"$text\""
    done
}
# unzip_to <archive> <dir>
unzip_to() { python3 -m zipfile -e "$1" "$2"; }
# dll_checks <dll> <what>: the version resource's texts and the PE minimum version.
dll_checks() {
    local field
    for field in FileVersion ProductVersion; do
        strings -el "$1" | grep -A1 -xF "$field" | tail -1 | grep -qxF "$version" ||
            fail "$2: the DLL's $field is not $version"
    done
    objdump -p "$1" > "$work/pe"
    for field in MajorOSystemVersion:6 MinorOSystemVersion:1 MajorSubsystemVersion:6 MinorSubsystemVersion:1; do
        grep -qE "^${field%%:*}[[:space:]]+${field##*:}$" "$work/pe" ||
            fail "$2: the PE header's ${field%%:*} is $(sed -n "s/^${field%%:*}[[:space:]]*//p" "$work/pe"), not ${field##*:}"
    done
}

for artefact in "${artefacts[@]}"; do
    name=$(basename "$artefact")
    echo "--- $name"
    [ -e "$artefact" ] || fail "$artefact does not exist"
    case "$name" in
        *.so.*)
            [ "$name" = "libQOR_POS_SDK_CORE.so.$version" ] || fail "the library file is $name, not .so.$version"
            [ "$(soname_of "$artefact")" = "libQOR_POS_SDK_CORE.so.$major" ] || fail "SONAME $(soname_of "$artefact")"
            nm -D --defined-only "$artefact" | awk '$3 ~ /^QOR_[A-Za-z]+@/ { sub(/@.*/, "", $3); print $3 }' \
                | sort > "$work/exports"
            awk '{ print $1 }' "$work/since" | diff - "$work/exports" ||
                fail "$name exports differ from the header's (< header, > library)"
            ;;
        *.deb)
            [ "$(dpkg-deb -f "$artefact" Version)" = "$version-1" ] || fail "$name: Version $(dpkg-deb -f "$artefact" Version)"
            if [ "$(dpkg-deb -f "$artefact" Package)" = "libqor-pos-sdk-core$major" ]; then
                rm -rf "$work/control"
                dpkg-deb --control "$artefact" "$work/control"
                sed -n 's/^ \(QOR_[A-Za-z]*\)@[^ ]* \([0-9.]*\)$/\1 \2/p' "$work/control/symbols" | sort \
                    | diff "$work/since" - || fail "$name: the symbols file differs from the header's Since"
                newest=$(awk '{ print $2 }' "$work/since" | sort -V | tail -1)
                grep -qx "libQOR_POS_SDK_CORE $major libqor-pos-sdk-core$major (>= $newest)" "$work/control/shlibs" ||
                    fail "$name: shlibs $(cat "$work/control/shlibs"), not (>= $newest)"
            fi
            ;;
        *.whl)
            [[ "$name" == "qor_pos_sdk-$version-"* ]] || fail "the wheel is named $name"
            rm -rf "$work/wheel" && unzip_to "$artefact" "$work/wheel"
            grep -qx "Version: $version" "$work"/wheel/*.dist-info/METADATA || fail "$name: METADATA Version"
            licence=$(find "$work/wheel" -path '*.dist-info*' -name LICENSE | head -1)
            [ -n "$licence" ] || fail "$name has no LICENSE"
            expect_apache "$licence" "$name"
            grep -q "libcxx-serial" "$work/wheel/qor_pos_sdk/THIRD-PARTY-NOTICES.txt" || fail "$name: no serial notice"
            ;;
        *.nupkg)
            [ "$name" = "Qor.PosSdk.$version.nupkg" ] || fail "the NuGet package is named $name"
            rm -rf "$work/nupkg" && unzip_to "$artefact" "$work/nupkg"
            nuspec=$work/nupkg/Qor.PosSdk.nuspec
            grep -qF "<version>$version</version>" "$nuspec" || fail "$name: nuspec version"
            for framework in .NETFramework4.5 .NETStandard2.0; do
                grep -qF "<group targetFramework=\"$framework\"" "$nuspec" || fail "$name: no dependency group for $framework"
            done
            for assembly in "$work"/nupkg/lib/*/QorPosSdk.dll; do
                ikdasm "$assembly" > "$work/assembly.il" || fail "$name: ikdasm $assembly"
                awk '/^\.assembly QorPosSdk/ { on = 1 } on && /\.ver/ { print $2; exit }' "$work/assembly.il" \
                    | grep -qx "${version//./:}:0" || fail "$name: $assembly is not version $version.0"
            done
            expect_apache "$work/nupkg/LICENSE" "$name"
            expect_windows_notices "$work/nupkg/THIRD-PARTY-NOTICES.txt" "$name"
            grep -q "libcxx-serial" "$work/nupkg/THIRD-PARTY-NOTICES.txt" || fail "$name: no serial notice"
            for dll in "$work"/nupkg/runtimes/win-*/native/libQOR_POS_SDK_CORE.dll; do
                dll_checks "$dll" "$name $(basename "$(dirname "$(dirname "$dll")")")"
            done
            ;;
        *.zip)
            [[ "$name" == "libQOR_POS_SDK_CORE-$version-windows-"* ]] || fail "the SDK zip is named $name"
            rm -rf "$work/zip" && unzip_to "$artefact" "$work/zip"
            top=$work/zip/${name%.zip}
            [ -d "$top" ] || fail "$name has no top directory ${name%.zip}"
            grep -qF "#define QOR_POS_SDK_VERSION_STRING \"$version\"" "$top/include/qor_pos_sdk_version.h" ||
                fail "$name: the version header is not $version"
            dll_checks "$top/bin/libQOR_POS_SDK_CORE.dll" "$name"
            expect_apache "$top/LICENSE" "$name"
            expect_windows_notices "$top/THIRD-PARTY-NOTICES.txt" "$name"
            grep -q "Windows 7" "$top/README-WINDOWS.txt" || fail "$name: the readme names no minimum Windows version"
            grep -qF "$version" "$top/README-WINDOWS.txt" || fail "$name: the readme does not name $version"
            ;;
        *.pc | *.pc.template)
            grep -qx "Version: $version" "$artefact" || fail "$name: $(grep '^Version' "$artefact")"
            ;;
        *ConfigVersion.cmake)
            grep -qF "set(PACKAGE_VERSION \"$version\")" "$artefact" || fail "$name: not $version"
            ;;
        *)
            fail "$name: an artefact of an unknown kind"
            ;;
    esac
done
echo "PASS"
