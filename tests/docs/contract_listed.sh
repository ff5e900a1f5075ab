#!/usr/bin/env bash
# The public header is the contract; the API reference and the man page point
# to it. This checks that neither has fallen behind it: every export the
# header declares has its own section in docs/api-reference.md and a line in
# the synopsis of qor_pos_sdk(3), every QOR_ code constant has a row of its
# own value in one of the reference's code tables, and every export's comment
# says the version that added it. It then breaks copies of the documents one
# way at a time, to show that each of those checks can fail.
#
#   contract_listed.sh <source dir>
set -euo pipefail
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-contract.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The exports, one name a line: "QOR_API <type> QOR_CALL QOR_Name(".
exports_of() {
    grep -oE '^QOR_API .*QOR_CALL (QOR_[A-Za-z]+)\(' "$1" | sed -E 's/.*QOR_CALL (QOR_[A-Za-z]+)\(/\1/'
}

# The code constants, "NAME VALUE" a line: "#define QOR_NAME 8" or "(-10001)".
codes_of() {
    sed -nE 's/^#define (QOR_[A-Z_]+) +\(?(-?[0-9]+)\)?.*/\1 \2/p' "$1"
}

# check_contract <header> <reference> <man page>: prints each gap, and
# fails when there is one.
check_contract() {
    local header=$1 reference=$2 page=$3 name value gaps=0
    local exports
    exports=$(exports_of "$header")
    [ -n "$exports" ] || { echo "no export found in $header"; return 1; }
    for name in $exports; do
        grep -qE "^### \`[^\`]*[ *]$name\(" "$reference" ||
            { echo "api-reference.md has no section for $name"; gaps=1; }
        grep -qE "[ *]$name\(" "$page" ||
            { echo "qor_pos_sdk(3) does not list $name"; gaps=1; }
    done
    # The comment just above each declaration names its version.
    while read -r name; do
        echo "the header's comment of $name does not say since which version"
        gaps=1
    done < <(awk '
        /\/\*/ { comment = "" }
        { comment = comment $0 "\n" }
        /^QOR_API / {
            if (comment !~ /[Ss]ince [0-9]+\.[0-9]+\.[0-9]+/) {
                sub(/\(.*/, ""); sub(/.* /, ""); print
            }
            comment = ""
        }' "$header")
    local codes
    codes=$(codes_of "$header")
    [ -n "$codes" ] || { echo "no code constant found in $header"; return 1; }
    while read -r name value; do
        # A table row whose first cell is the value and that names the constant.
        grep -qE "^\| $value \| \`$name\` \|" "$reference" ||
            { echo "api-reference.md has no table row of $value $name"; gaps=1; }
    done <<< "$codes"
    return "$gaps"
}

header=$source/include/qor_pos_sdk.h
reference=$source/docs/api-reference.md
page=$source/docs/man/qor_pos_sdk.3.scd

echo "--- the reference and the man page against the header"
check_contract "$header" "$reference" "$page" || { echo "FAIL: the documents miss parts of the header" >&2; exit 1; }
echo "$(exports_of "$header" | wc -l) exports, $(codes_of "$header" | wc -l) code constants: all listed"

echo "--- each check fails on a document that misses something"
# Copies of the three files, one of them changed by a sed expression: the
# check must fail on them.
expect_gap() {
    local what=$1 file=$2 expression=$3
    cp "$header" "$work/header.h"
    cp "$reference" "$work/reference.md"
    cp "$page" "$work/page.scd"
    cp "$work/$file" "$work/unchanged"
    sed -i -E "$expression" "$work/$file"
    if cmp -s "$work/$file" "$work/unchanged"; then
        echo "FAIL: the edit for '$what' matched nothing in $file" >&2
        exit 1
    fi
    if check_contract "$work/header.h" "$work/reference.md" "$work/page.scd" > "$work/gaps"; then
        echo "FAIL: $what went unnoticed" >&2
        exit 1
    fi
    echo "noticed: $(head -n 1 "$work/gaps")"
}
expect_gap "an export without a section in the reference" reference.md '/^### `.*QOR_UpdateIpAddress\(/d'
expect_gap "an export missing from the man page" page.scd '/QOR_GetVersion\(/d'
expect_gap "a code constant without a table row" reference.md '/^\| -10005 \|/d'
expect_gap "a connector code without a table row" reference.md '/^\| 9 \|/d'
expect_gap "a new export the documents lack" header.h 's/^(QOR_API int QOR_CALL QOR_RemoveLogDirectoryPath\(void\);)/\1\n\/* Since 1.1.0. *\/\nQOR_API int QOR_CALL QOR_Unlisted(void);/'
expect_gap "a new code the reference lacks" header.h 's/^(#define QOR_NULL_CONNECTOR_ERROR .*)/\1\n#define QOR_UNLISTED_ERROR (-10099)/'
expect_gap "an export without its version" header.h 's/ Since 1\.0\.0\. \*\/$/ *\//'
echo "PASS"
