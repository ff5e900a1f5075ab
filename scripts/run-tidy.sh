#!/usr/bin/env bash
# The lint check. Runs clang-tidy 14 with the tree's .clang-tidy over every
# source of src/ that the normal build compiles, in parallel, with that
# build's compile_commands.json; fails on any finding (and on any file it
# cannot compile). Findings in the headers of src/ count as well; the
# sources of another platform (the *_windows.cpp files on Linux) are not in
# the database and not looked at.
#
#   bash scripts/run-tidy.sh                      # every source of src/
#   bash scripts/run-tidy.sh src/ip/ip_job.cpp    # only these sources (paths from the top)
#
# Environment: QOR_BUILD_NORMAL (the configured normal build, default
# build/ci-normal; a build configured elsewhere needs
# -DCMAKE_EXPORT_COMPILE_COMMANDS=ON, which the project sets itself),
# QOR_CLANG_TIDY (the binary, default clang-tidy-14), QOR_JOBS (parallel
# processes, default 2).
set -u
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QOR_BUILD_NORMAL:-$ROOT/build/ci-normal}"
CLANG_TIDY="${QOR_CLANG_TIDY:-clang-tidy-14}"
JOBS="${QOR_JOBS:-2}"
BUILD="$(realpath -m "$BUILD")"
DATABASE="$BUILD/compile_commands.json"

fail() { printf 'run-tidy: %s\n' "$*" >&2; exit 2; }

case "${1:-}" in
    -h | --help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) fail "unknown option '$1' (--help)" ;;
esac
command -v "$CLANG_TIDY" >/dev/null 2>&1 || fail "$CLANG_TIDY not found (apt-get install clang-tidy-14)"
"$CLANG_TIDY" --version | grep -q 'version 14\.' ||
    fail "$CLANG_TIDY is not clang-tidy 14: $("$CLANG_TIDY" --version | tr '\n' ' ')"
[ -f "$DATABASE" ] || fail "no $DATABASE: configure the normal build first (scripts/run-tests.sh normal)"
cd "$ROOT" || exit 2
[ -f .clang-tidy ] || fail "no .clang-tidy in $ROOT"

SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT

# The sources: those of the database under src/ (or the ones named), each
# once; a named file the database lacks is an error, not a silent pass.
python3 - "$DATABASE" "$ROOT" "$@" >"$SCRATCH/files" <<'EOF' || fail "reading $DATABASE failed"
import json, os, sys
database, root, named = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(database) as f:
    entries = json.load(f)
known = sorted({os.path.realpath(os.path.join(e["directory"], e["file"])) for e in entries})
if named:
    wanted = [os.path.realpath(n) for n in named]
    missing = [n for n, w in zip(named, wanted) if w not in known]
    if missing:
        sys.exit("not in the compile database: " + " ".join(missing))
else:
    src = os.path.join(os.path.realpath(root), "src") + os.sep
    wanted = [k for k in known if k.startswith(src)]
for path in wanted:
    print(path)
EOF
COUNT="$(wc -l <"$SCRATCH/files")"
[ "$COUNT" -gt 0 ] || fail "no sources of src/ in $DATABASE"

# One clang-tidy per source, JOBS at a time; each writes its report to a file
# of its own so that reports never interleave. Only the headers of src/ are
# checked beside the sources.
HEADER_FILTER="^$(realpath "$ROOT/src")/"
export QOR_TIDY_SCRATCH="$SCRATCH" QOR_TIDY_DATABASE="$BUILD" QOR_TIDY_HEADERS="$HEADER_FILTER"
# shellcheck disable=SC2016 # the script is for sh -c
RUN_ONE='report="$QOR_TIDY_SCRATCH/$(echo "$1" | tr / _).log"
exec "$0" -p "$QOR_TIDY_DATABASE" --quiet --header-filter="$QOR_TIDY_HEADERS" "$1" >"$report" 2>&1'
start=$SECONDS
tr '\n' '\0' <"$SCRATCH/files" | xargs -0 -P "$JOBS" -n 1 sh -c "$RUN_ONE" "$CLANG_TIDY"
status=$?

# The reports without clang-tidy's "N warnings generated" chatter; a header's
# finding seen from several sources is listed once in the summary.
for report in "$SCRATCH"/*.log; do
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' "$report" || true
done >"$SCRATCH/all"
findings="$(grep -E '^/.*: (warning|error): ' "$SCRATCH/all" | sort -u)"
if [ "$status" -eq 0 ] && [ -z "$findings" ]; then
    echo "run-tidy: $COUNT sources of src/, no findings ($((SECONDS - start)) s)"
    exit 0
fi
cat "$SCRATCH/all"
echo
echo "==== clang-tidy findings ===="
if [ -n "$findings" ]; then
    printf '%s\n' "$findings" | sed "s|^$ROOT/||"
else
    echo "(clang-tidy failed without a finding; see above)"
fi
echo "run-tidy: $(printf '%s\n' "$findings" | grep -c .) findings in $COUNT sources of src/;" \
    "fix each, or silence it at its line with NOLINT(check-name) and the reason" >&2
exit 1
