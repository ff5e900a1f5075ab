#!/usr/bin/env bash
# Leak check of the whole test suite: runs every CTest test of the
# AddressSanitizer build with LeakSanitizer writing its reports to files, then
# sorts the leaks. It fails when a directly leaked block was allocated with
# the library's own code on its stack (a frame in src/), and lists every other
# leak (test code, toolchain, Python) without failing on it. Indirect leaks
# belong to the direct leak that holds them.
#
#   bash scripts/run-leak-check.sh
#
# Environment: QOR_BUILD_ASAN (an AddressSanitizer build directory; made and
# built when missing, default build/leak-asan), QOR_JOBS. The long-running
# reliability tests are scaled down here (the leak check needs their paths,
# not their length).
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

BUILD="${QOR_BUILD_ASAN:-$QOR_ROOT/build/leak-asan}"
REPORTS="$BUILD/leak-reports"
JOBS="$(qor_jobs)"

if [ ! -f "$BUILD/CMakeCache.txt" ] || ! grep -q '^QOR_SANITIZE:STRING=address$' "$BUILD/CMakeCache.txt"; then
    qor_say "leak check: configure an AddressSanitizer build in $BUILD"
    cmake -S "$QOR_ROOT" -B "$BUILD" -DQOR_SANITIZE=address || qor_fail "configuring failed"
fi
cmake --build "$BUILD" -j "$JOBS" || qor_fail "building $BUILD failed"

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Leak reports go to files, one per process, and do not fail the process:
# this script decides. Every other report still ends its test at once.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:log_path=$REPORTS/report"
export LSAN_OPTIONS="exitcode=0:report_objects=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QOR_STRESS_SECONDS="${QOR_STRESS_SECONDS:-4}"
export QOR_SOAK_TRANSACTIONS="${QOR_SOAK_TRANSACTIONS:-100}"
export QOR_ADVERSARIAL_ROUNDS="${QOR_ADVERSARIAL_ROUNDS:-60}"

qor_say "leak check: the test suite of $BUILD"
ctest --test-dir "$BUILD" -j "$JOBS" --timeout 900 --output-on-failure >"$BUILD/leak-check-ctest.log" 2>&1
ctest_status=$?
tail -n 15 "$BUILD/leak-check-ctest.log"

# One leak block: "Direct leak of ..." or "Indirect leak of ..." and its
# stack, up to the next blank line.
library_leaks=0
other_leaks=0
LIBRARY_FRAMES="$QOR_ROOT/src/"
for report in "$REPORTS"/report.*; do
    [ -e "$report" ] || continue
    grep -q 'LeakSanitizer: detected memory leaks' "$report" || continue
    while IFS= read -r -d '' block; do
        case "$block" in
            "Direct leak"*)
                if grep -qF "$LIBRARY_FRAMES" <<<"$block"; then
                    library_leaks=$((library_leaks + 1))
                    echo "==== library leak ($report)"
                else
                    other_leaks=$((other_leaks + 1))
                    echo "---- leak outside the library ($report)"
                fi
                echo "$block"
                ;;
        esac
    done < <(awk 'BEGIN { RS = ""; ORS = "\0" } /^(Direct|Indirect) leak/' "$report")
done
# Other sanitizer reports (the suite's own failure shows them too).
others="$(grep -l -E '^==[0-9]+==ERROR: AddressSanitizer|runtime error:' "$REPORTS"/report.* 2>/dev/null | tr '\n' ' ')"

echo
echo "==== Leak check ===="
echo "direct leaks of the library: $library_leaks"
echo "direct leaks elsewhere (not failing): $other_leaks"
[ -n "$others" ] && echo "other sanitizer reports in: $others"
[ "$ctest_status" -ne 0 ] && echo "note: some tests failed in this run (see $BUILD/leak-check-ctest.log)"
[ "$library_leaks" -eq 0 ]
