#!/usr/bin/env bash
# What the documents promise, checked against the project: the changelog
# names every change of behaviour an integrator meets, the man pages list
# every option the tools' --help lists, the documents the README links to
# exist, so do the source files the thread-safety guide walks through, both
# jobs declare the verbs of its table word for word, and
# scripts/run-main.sh asks for only what the demo needs while the
# test command asks for the whole tool chain.
#
#   doc_claims.sh <source dir> <qor_host> <qor-terminal-simulator>
set -euo pipefail
source=$1 host=$2 simulator=$3
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-doc-claims.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "--- the changelog names each change of behaviour"
while IFS= read -r claim; do
    grep -qF -- "$claim" "$source/CHANGELOG.md" || fail "CHANGELOG.md does not say: $claim"
done <<'CLAIMS'
U+0000 to U+00FF
above U+00FF
-10001
"<call>(): <reason>"
clears a busy state
bounded to 10 seconds
"Refused reply connection from <address>"
refuses a directory that exists but cannot be
CLAIMS

echo "--- the man pages list every option of --help"
check_options() {
    local program=$1 page=$2 option
    "$program" --help > "$work/help"
    # The options as the help's list gives them, one per line, indented.
    for option in $(grep -oE -- '^ +--[a-z][a-z-]+' "$work/help" | tr -d ' ' | sort -u); do
        grep -qF -- "*$option*" "$page" || fail "$(basename "$page") lacks $option, which $(basename "$program") --help lists"
    done
}
check_options "$host" "$source/docs/man/qor_host.1.scd"
check_options "$simulator" "$source/docs/man/qor-terminal-simulator.1.scd"
grep -q '143' "$source/docs/man/qor_host.1.scd" || fail "qor_host(1) does not give exit status 143"
grep -qi 'countdown' "$source/docs/man/qor_host.1.scd" || fail "qor_host(1) does not describe the countdown"

echo "--- the documents the README links to exist"
for document in $(grep -oE '\(docs/[a-z-]+\.md\)' "$source/README.md" | tr -d '()' | sort -u); do
    [ -f "$source/$document" ] || fail "README.md links to $document, which does not exist"
done
grep -qF 'docs/usb-quick-start.md' "$source/README.md" || fail "README.md does not link the USB quick start"
grep -qF 'docs/troubleshooting.md' "$source/README.md" || fail "README.md does not link the troubleshooting"

echo "--- the source files the thread-safety guide walks through exist"
walked=$(grep -oE '`src/[a-z_/]+\.(h|cpp)`' "$source/docs/thread-safety.md" | tr -d '`' | sort -u)
[ -n "$walked" ] || fail "docs/thread-safety.md names no source file"
for file in $walked; do
    [ -f "$source/$file" ] || fail "docs/thread-safety.md names $file, which does not exist"
done

echo "--- both jobs declare every verb of the guide's table, the same"
flat() { tr -s ' \n' ' ' <"$1"; }
ip_job=$(flat "$source/src/ip/ip_job.h") usb_job=$(flat "$source/src/usb/usb_job.h")
verbs=0
while IFS='|' read -r _ ip usb _; do
    ip=$(echo "$ip" | sed 's/^ *`//; s/` *$//') usb=$(echo "$usb" | sed 's/^ *`//; s/` *$//')
    [ "$ip" = "$usb" ] || fail "the verb table differs: $ip / $usb"
    case "$ip_job" in *"$ip"*) ;; *) fail "IpJob does not declare $ip" ;; esac
    case "$usb_job" in *"$usb"*) ;; *) fail "UsbJob does not declare $usb" ;; esac
    verbs=$((verbs + 1))
done < <(sed -n '/^| `qor_pos_ip::IpJob` |/,/^$/p' "$source/docs/thread-safety.md" | grep '^| `' | tail -n +2)
[ "$verbs" -ge 20 ] || fail "the verb table of docs/thread-safety.md has $verbs rows"

echo "--- what run-main.sh and run-tests.sh install"
# As a user that is not root, on a machine where nothing is installed, each
# script names what it would install and stops.
fake=$work/bin
mkdir -p "$fake"
# shellcheck disable=SC2016 # the fake commands expand their own arguments
printf '#!/bin/sh\n[ "$1" = -u ] && echo 1000 && exit 0\nexec /usr/bin/id "$@"\n' > "$fake/id"
printf '#!/bin/sh\nexit 1\n' > "$fake/dpkg-query"
chmod +x "$fake/id" "$fake/dpkg-query"
missing_of() {
    local status=0
    PATH=$fake:$PATH bash "$source/scripts/$1" > "$work/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$1 did not stop without root"
    sed -n 's/^error: missing packages: //p' "$work/out"
}
main_set=$(missing_of run-main.sh)
[ "$main_set" = "cmake make g++ libcxx-serial-dev" ] || fail "run-main.sh asks for: '$main_set'"
test_set=$(missing_of run-tests.sh)
for package in cmake g++ libcxx-serial-dev libgtest-dev clang-14 lintian mono-mcs; do
    [[ " $test_set " == *" $package "* ]] || fail "run-tests.sh does not ask for $package: '$test_set'"
done
echo "PASS"
