#!/usr/bin/env bash
# The format check. Runs clang-format 14 with the tree's .clang-format over
# every C and C++ file of src/, include/, tests/, tools/ and bench/ and fails
# when any of them would change, printing the difference. With --fix it
# formats those files in place instead.
#
#   bash scripts/check-format.sh           # check; non-zero exit on any difference
#   bash scripts/check-format.sh --fix     # format in place
#   bash scripts/check-format.sh src/ip    # only these files or directories
#
# Environment: QOR_CLANG_FORMAT (the binary, default clang-format-14),
# QOR_JOBS (parallel processes, default 2).
set -u
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CLANG_FORMAT="${QOR_CLANG_FORMAT:-clang-format-14}"
JOBS="${QOR_JOBS:-2}"
FIX=0

fail() { printf 'check-format: %s\n' "$*" >&2; exit 2; }

if [ "${1:-}" = "--fix" ]; then
    FIX=1
    shift
fi
case "${1:-}" in
    -h | --help) sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) fail "unknown option '$1' (--fix, --help)" ;;
esac
PLACES=("$@")
[ ${#PLACES[@]} -eq 0 ] && PLACES=(src include tests tools bench)

command -v "$CLANG_FORMAT" >/dev/null 2>&1 ||
    fail "$CLANG_FORMAT not found (apt-get install clang-format-14)"
# Other versions lay some constructs out differently: the check is pinned.
"$CLANG_FORMAT" --version | grep -q 'version 14\.' ||
    fail "$CLANG_FORMAT is not clang-format 14: $("$CLANG_FORMAT" --version)"
cd "$ROOT" || exit 2
[ -f .clang-format ] || fail "no .clang-format in $ROOT"

# The files: what git knows (tracked, or new and not ignored), so that build
# trees inside the checkout are never looked at; find outside a checkout.
FILES="$(mktemp)"
trap 'rm -f "$FILES"' EXIT
C_FILES='\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc)$'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- "${PLACES[@]}" |
        grep -zE "$C_FILES" >"$FILES"
else
    find "${PLACES[@]}" -type f -print0 | grep -zE "$C_FILES" >"$FILES"
fi
# A tracked file deleted in the working tree has nothing to check.
COUNT="$(tr -cd '\0' <"$FILES" | wc -c)"
[ "$COUNT" -gt 0 ] || fail "no C or C++ files under: ${PLACES[*]}"

if [ "$FIX" -eq 1 ]; then
    # shellcheck disable=SC2016 # the script is for sh -c
    xargs -0 -P "$JOBS" -n 16 sh -c 'for f; do [ ! -f "$f" ] || "$0" -i --style=file "$f" || exit 1; done' \
        "$CLANG_FORMAT" <"$FILES" || fail "clang-format failed"
    echo "check-format: formatted $COUNT files"
    exit 0
fi

# Each file against its formatted self, the formatted copy in a scratch
# directory; a file that differs prints its diff and fails its batch (and so
# xargs).
SCRATCH="$(mktemp -d)"
trap 'rm -f "$FILES"; rm -rf "$SCRATCH"' EXIT
export QOR_FORMAT_SCRATCH="$SCRATCH"
# shellcheck disable=SC2016 # the script is for sh -c
CHECK='status=0
copy="$QOR_FORMAT_SCRATCH/$$.formatted"
for f; do
    [ -f "$f" ] || continue
    if ! "$0" --style=file "$f" >"$copy"; then
        echo "clang-format failed on $f" >&2
        status=1
        continue
    fi
    diff -u --label "$f" --label "$f (formatted)" "$f" "$copy" || status=1
done
rm -f "$copy"
exit $status'
OUT="$SCRATCH/report"
if xargs -0 -P "$JOBS" -n 16 sh -c "$CHECK" "$CLANG_FORMAT" <"$FILES" >"$OUT"; then
    echo "check-format: $COUNT files, all formatted"
    exit 0
fi
cat "$OUT"
differing="$(grep -c '^--- ' "$OUT")"
echo "check-format: $differing of $COUNT files differ from clang-format 14's layout;" \
    "run 'bash scripts/check-format.sh --fix' and commit the result" >&2
exit 1
