#!/usr/bin/env bash
# The NuGet package as a .NET developer on Linux uses it with Debian's Mono:
# installed with `nuget install` from a local folder feed into a fresh
# directory, its metadata and layout checked, then the example program built
# against it twice and run against the simulator:
#   mcs      compiled by hand against lib/net45, the assembly and its .config
#            copied beside it, the native library found through the package's
#            runtimes/linux-x64/native alone (LD_LIBRARY_PATH)
#   xbuild   a classic .csproj that imports the package's build/Qor.PosSdk.targets,
#            which copies the native library next to the program; no search path set
# then a till program that references a payments class library holding the
# package (packages.config and PackageReference imports), run the same way,
# cleaned, and the Windows DLL each program target gets.
# Both run in a mount namespace where Debian's libcxx-serial (and any
# installed copy of the library) is hidden, so only the package's files serve.
# Meant to run in a private network namespace (ports 9002 and 9005); needs
# root for the mount namespace, else it is skipped.
#
#   nuget-install-and-run.sh <source dir> <feed dir> <version> <simulator> [1: arm64 packed too]
set -euo pipefail
source_dir=$1 feed=$2 version=$3 simulator=$4 with_arm64=${5:-0}
# shellcheck source=tests/packaging/lib.sh
source "$source_dir/tests/packaging/lib.sh"

system_copies() {
    ldconfig -p | sed -n 's/^[[:space:]]*\(libcxx-serial\|libQOR_POS_SDK_CORE\)\.so[.0-9]* (.*) => //p'
}
if [ -z "${QOR_LIBRARIES_HIDDEN:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
        echo "SKIPPED: hiding the system's libraries needs a mount namespace (root)"
        exit 77
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare --mount sh -c 'for f in $1; do mount --bind /dev/null "$(realpath "$f")" || exit 1; done
        shift; exec "$@"' hide "$(system_copies | tr '\n' ' ')" env QOR_LIBRARIES_HIDDEN=1 bash "$0" "$@"
fi
for tool in nuget mcs mono xbuild ikdasm; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool not found (install nuget mono-devel)"; exit 77; }
done
[ -x "$simulator" ] || { echo "SKIPPED: the terminal simulator is not built"; exit 77; }

scratch_dir qor-nuget
# A home of its own: no NuGet configuration, cache or source of this machine takes part.
export HOME=$work/home
mkdir -p "$HOME"
unset LD_LIBRARY_PATH MONO_PATH

echo "--- nuget install from the folder feed"
nuget install Qor.PosSdk -Version "$version" -Source "$feed" -OutputDirectory "$work/packages" \
    -NonInteractive > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "nuget install"; }
tail -1 "$work/install.log"
package=$work/packages/Qor.PosSdk.$version
for file in lib/net45/QorPosSdk.dll lib/net45/QorPosSdk.dll.config lib/netstandard2.0/QorPosSdk.dll \
    runtimes/linux-x64/native/libQOR_POS_SDK_CORE.so runtimes/linux-x64/native/libQOR_POS_SDK_CORE.so.1 \
    runtimes/win-x64/native/libQOR_POS_SDK_CORE.dll runtimes/win-x86/native/libQOR_POS_SDK_CORE.dll \
    build/Qor.PosSdk.targets buildTransitive/Qor.PosSdk.targets README.md LICENSE THIRD-PARTY-NOTICES.txt; do
    [ -s "$package/$file" ] || fail "the package lacks $file"
done
serials=("$package"/runtimes/linux-x64/native/libcxx-serial-*.so.1)
[ ${#serials[@]} -eq 1 ] && [ -s "${serials[0]}" ] || fail "the package lacks the bundled serial library"
serial=$(basename "${serials[0]}")
# nuget 2.8 keeps the nuspec inside the installed .nupkg only.
python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("Qor.PosSdk.nuspec").decode())' \
    "$package/Qor.PosSdk.$version.nupkg" > "$work/Qor.PosSdk.nuspec" || fail "no nuspec in the package"
nuspec=$work/Qor.PosSdk.nuspec
for element in '<license type="expression">Apache-2.0</license>' '<readme>README.md</readme>' '<description>' \
    '<tags>' '<authors>' '<copyright>'; do
    grep -qF "$element" "$nuspec" || fail "the nuspec lacks $element"
done
objdump -f "$package/runtimes/win-x86/native/libQOR_POS_SDK_CORE.dll" | grep -q 'file format pei-i386$' ||
    fail "runtimes/win-x86 does not hold the x86 DLL"
objdump -f "$package/runtimes/win-x64/native/libQOR_POS_SDK_CORE.dll" | grep -q 'file format pei-x86-64$' ||
    fail "runtimes/win-x64 does not hold the x64 DLL"
if [ "$with_arm64" = 1 ]; then
    arm64=$package/runtimes/linux-arm64/native
    arm64_serials=("$arm64"/libcxx-serial-*.so.1)
    [ ${#arm64_serials[@]} -eq 1 ] || fail "runtimes/linux-arm64 holds ${#arm64_serials[@]} serial libraries, not one"
    for file in "$arm64/libQOR_POS_SDK_CORE.so" "$arm64/libQOR_POS_SDK_CORE.so.1" "${arm64_serials[0]}"; do
        readelf -h "$file" 2>/dev/null | grep -q 'Machine: *AArch64$' ||
            fail "runtimes/linux-arm64 lacks the arm64 $(basename "$file")"
    done
fi

# lib/netstandard2.0 holds the Mono-built assembly: it may reference mscorlib
# alone, which .NET (Core) and .NET 5+ forward to their own assemblies.
references=$(ikdasm "$package/lib/netstandard2.0/QorPosSdk.dll" | sed -n 's/^\.assembly extern //p' | tr '\n' ' ')
[ "$references" = "mscorlib " ] || fail "QorPosSdk.dll references $references, not mscorlib alone"

echo "--- the serial library resolves inside the package"
native=$package/runtimes/linux-x64/native
resolved=$(ldd "$native/libQOR_POS_SDK_CORE.so.1" | sed -n "s/^[[:space:]]*$serial => \([^ ]*\).*/\1/p")
[ "$resolved" = "$native/$serial" ] || fail "$serial resolves to '$resolved'"

key="nuget-key"
start_simulator "$simulator" "$key" "$work/simulator.log"
# run_example <label> <exe> [env assignments...]
run_example() {
    local label=$1 exe=$2 reply
    shift 2
    reply=$(cd / && env "$@" timeout 60 mono "$exe" ip 127.0.0.1 "$key" \
        "{\"amount\":100,\"reference\":\"nuget-$label\"}" 10000) || fail "$label: the example failed"
    echo "$label: $reply"
    [[ "$reply" == *'"status":"APPROVED"'* && "$reply" == *"nuget-$label"* ]] || fail "$label: unexpected reply"
}

echo "--- mcs against lib/net45, the native library from the package's directory"
mkdir "$work/mcs"
mcs -nologo -warnaserror+ -r:"$package/lib/net45/QorPosSdk.dll" -out:"$work/mcs/Transaction.exe" \
    "$source_dir/bindings/dotnet/example/Transaction.cs" || fail "mcs"
cp "$package/lib/net45/QorPosSdk.dll" "$package/lib/net45/QorPosSdk.dll.config" "$work/mcs/"
run_example mcs "$work/mcs/Transaction.exe" LD_LIBRARY_PATH="$native"

echo "--- xbuild with the package's .targets, nothing on any search path"
mkdir "$work/xbuild"
cp "$source_dir/bindings/dotnet/example/Transaction.cs" "$work/xbuild/"
cat > "$work/xbuild/Till.csproj" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="4.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <AssemblyName>Transaction</AssemblyName>
    <TargetFrameworkVersion>v4.5</TargetFrameworkVersion>
    <OutputPath>bin\\</OutputPath>
  </PropertyGroup>
  <ItemGroup>
    <Reference Include="System" />
    <Reference Include="QorPosSdk"><HintPath>$package/lib/net45/QorPosSdk.dll</HintPath></Reference>
    <Compile Include="Transaction.cs" />
  </ItemGroup>
  <Import Project="\$(MSBuildToolsPath)\\Microsoft.CSharp.targets" />
  <Import Project="$package/build/Qor.PosSdk.targets" />
</Project>
EOF
(cd "$work/xbuild" && xbuild /nologo /verbosity:quiet Till.csproj > build.log 2>&1) ||
    { cat "$work/xbuild/build.log" >&2; fail "xbuild"; }
for file in libQOR_POS_SDK_CORE.so "$serial"; do
    cmp -s "$work/xbuild/bin/$file" "$native/$file" || fail "the .targets did not copy $file next to the program"
done
run_example xbuild "$work/xbuild/bin/Transaction.exe"
# A till program (Till.exe) that references a payments class library
# (Payments.dll) which alone holds the package. With packages.config only the
# library imports the package's build/ targets; with PackageReference the
# program imports buildTransitive/ too. The native library reaches the
# program either way, and Clean removes what was copied.
# project <dir> <name> <output type> <items> <imports>: writes dir/name.csproj.
project() {
    cat > "$1/$2.csproj" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="4.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>$3</OutputType>
    <AssemblyName>$2</AssemblyName>
    <TargetFrameworkVersion>v4.5</TargetFrameworkVersion>
    <OutputPath>bin\\</OutputPath>
  </PropertyGroup>
  <ItemGroup>
    <Reference Include="System" />
    <Compile Include="$2.cs" />
    $4
  </ItemGroup>
  <Import Project="\$(MSBuildToolsPath)\\Microsoft.CSharp.targets" />
  $5
</Project>
EOF
}
# class_library_layout <name> <program's import: none|buildTransitive> [xbuild options...]
class_library_layout() {
    local dir=$work/$1 program_import=""
    [ "$2" = none ] || program_import="<Import Project=\"$package/$2/Qor.PosSdk.targets\" />"
    mkdir -p "$dir/Payments" "$dir/Till"
    cp "$source_dir/tests/dotnet/programs/Payments.cs" "$dir/Payments/"
    cp "$source_dir/tests/dotnet/programs/Till.cs" "$dir/Till/"
    project "$dir/Payments" Payments Library \
        "<Reference Include=\"QorPosSdk\"><HintPath>$package/lib/net45/QorPosSdk.dll</HintPath></Reference>" \
        "<Import Project=\"$package/build/Qor.PosSdk.targets\" />"
    project "$dir/Till" Till Exe \
        "<ProjectReference Include=\"../Payments/Payments.csproj\"><Project>{7D0C1E55-0000-4000-8000-000000000001}</Project><Name>Payments</Name></ProjectReference>" \
        "$program_import"
    shift 2
    (cd "$dir/Till" && xbuild /nologo /verbosity:quiet "$@" Till.csproj > "$dir/build.log" 2>&1) ||
        { cat "$dir/build.log" >&2; fail "$(basename "$dir"): xbuild"; }
}

for layout in "packages.config none" "PackageReference buildTransitive"; do
    name=${layout%% *}
    echo "--- class library layout, $name: the program gets the native library"
    class_library_layout "$name" "${layout##* }"
    for file in libQOR_POS_SDK_CORE.so "$serial"; do
        for part in Payments Till; do
            cmp -s "$work/$name/$part/bin/$file" "$native/$file" || fail "$name: $file did not reach $part's bin"
        done
    done
    reply=$(cd / && timeout 60 mono "$work/$name/Till/bin/Till.exe" 127.0.0.1 "$key" \
        "{\"amount\":100,\"reference\":\"nuget-$name\"}") || fail "$name: Till.exe failed"
    echo "$name: $reply"
    [[ "$reply" == *'"status":"APPROVED"'* && "$reply" == *"nuget-$name"* ]] || fail "$name: unexpected reply"
    for part in Payments Till; do
        (cd "$work/$name/$part" && xbuild /nologo /verbosity:quiet /t:Clean "$part.csproj" > clean.log 2>&1) ||
            { cat "$work/$name/$part/clean.log" >&2; fail "$name: xbuild /t:Clean $part"; }
        [ ! -e "$work/$name/$part/bin/libQOR_POS_SDK_CORE.so" ] && [ ! -e "$work/$name/$part/bin/$serial" ] ||
            fail "$name: Clean left the native library in $part's bin"
    done
done

echo "--- the Windows DLL by the program's target"
# The targets as they decide on Windows (QorPosSdkTargetOs stands in for the
# OS). Each case: the program's import, its xbuild options (comma-separated),
# and where in its bin which DLL must be (. for beside the program).
while read -r program_import options expected; do
    name="windows-$program_import-${options//[^A-Za-z0-9]/_}"
    IFS=, read -r -a given <<< "$options"
    class_library_layout "$name" "$program_import" /p:QorPosSdkTargetOs=Windows_NT "${given[@]}"
    IFS=, read -r -a wanted <<< "$expected"
    for want in "${wanted[@]}"; do
        dll=$work/$name/Till/bin/${want%%=*}/libQOR_POS_SDK_CORE.dll
        [ -f "$dll" ] || fail "$name: no ${want%%=*}/libQOR_POS_SDK_CORE.dll in the program's bin"
        objdump -f "$dll" | grep -q "file format ${want##*=}\$" || fail "$name: ${want%%=*} holds the wrong DLL"
    done
    [ ! -e "$work/$name/Till/bin/libQOR_POS_SDK_CORE.so" ] || fail "$name: the Linux library was copied"
done <<'CASES'
none /p:PlatformTarget=x86 .=pei-i386
none /p:PlatformTarget=x64 .=pei-x86-64
none /p:PlatformTarget=AnyCPU x86=pei-i386,x64=pei-x86-64
buildTransitive /p:PlatformTarget=AnyCPU,/p:Prefer32Bit=true .=pei-i386,x86=pei-i386,x64=pei-x86-64
buildTransitive /p:PlatformTarget=AnyCPU,/p:Prefer32Bit=false .=pei-x86-64,x86=pei-i386,x64=pei-x86-64
CASES
echo "PASS"
