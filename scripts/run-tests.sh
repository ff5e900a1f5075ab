#!/usr/bin/env bash
# The test command. Installs what is missing (as root), then builds the
# project and runs the whole GoogleTest suite through CTest three times: a
# normal build, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer,
# each in its own build directory. Every step runs even when an earlier one
# failed; a summary closes the run and the exit status is non-zero when any
# step failed.
#
#   bash scripts/run-tests.sh                 # everything
#   bash scripts/run-tests.sh normal tsan     # only these builds (normal, asan, tsan)
#   bash scripts/run-tests.sh format tidy     # only the format and lint checks
#
# The format check (scripts/check-format.sh) and the lint check over src/
# (scripts/run-tidy.sh, with the normal build's compile_commands.json) run
# after the builds whenever the normal build is one of them.
#
# Environment: QOR_JOBS (parallel jobs), QOR_BUILD_BASE (default ./build),
# QOR_CTEST_ARGS (extra ctest arguments, e.g. "-R ip_").
# shellcheck disable=SC2317 # steps are functions run through run_step
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

qor_install_dependencies
cd "$QOR_ROOT" || exit 1

BUILD_BASE="${QOR_BUILD_BASE:-$QOR_ROOT/build}"
JOBS="$(qor_jobs)"
SELECTED=("$@")
[ ${#SELECTED[@]} -eq 0 ] && SELECTED=(normal asan tsan)

# Sanitizer run-time options. A report of any kind ends the test with a
# failure; leaks are reported at exit of every test executable.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$QOR_ROOT/scripts/tsan.supp"

SUMMARY=()
FAILED=0

# record <step> <status> <seconds>
record() {
    SUMMARY+=("$(printf '%-28s %-8s %5ss' "$1" "$2" "$3")")
    [ "$2" = "FAILED" ] && FAILED=1
    return 0
}

# run_step <name> <command...>: runs one step, records PASSED or FAILED.
run_step() {
    local name="$1" start=$SECONDS
    shift
    qor_say "$name"
    if "$@"; then
        record "$name" PASSED $((SECONDS - start))
    else
        record "$name" FAILED $((SECONDS - start))
    fi
}

build_dir_of() { echo "$BUILD_BASE/ci-$1"; }

sanitize_option_of() {
    case "$1" in
        normal) echo "" ;;
        asan) echo "address" ;;
        tsan) echo "thread" ;;
    esac
}

configure_and_build() {
    qor_configure_and_build "$(build_dir_of "$1")" -DQOR_SANITIZE="$(sanitize_option_of "$1")"
}

TESTS_PASSED=0
TESTS_FAILED=0
TESTS_SKIPPED=0

# Adds one ctest run's counts (from its closing lines) to the totals.
count_tests() {
    local log="$1" total failed skipped
    total="$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)"
    failed="$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)"
    skipped="$(grep -c '(Skipped)$' "$log")"
    [ -n "$total" ] || return 0
    TESTS_FAILED=$((TESTS_FAILED + ${failed:-0}))
    TESTS_SKIPPED=$((TESTS_SKIPPED + skipped))
    TESTS_PASSED=$((TESTS_PASSED + total - ${failed:-0} - skipped))
}

run_ctest() {
    local dir status=0
    dir="$(build_dir_of "$1")"
    # shellcheck disable=SC2086 # QOR_CTEST_ARGS is a list of words
    ctest --test-dir "$dir" --output-on-failure --no-tests=error \
        -j "$JOBS" --timeout 900 ${QOR_CTEST_ARGS:-} 2>&1 | tee "$dir/ctest.log"
    status=${PIPESTATUS[0]}
    count_tests "$dir/ctest.log"
    return "$status"
}

# One build: configure, build, run the suite. A failed build skips its tests.
run_build() {
    local kind="$1" start=$SECONDS
    qor_say "$kind: configure and build in $(build_dir_of "$kind")"
    if ! configure_and_build "$kind"; then
        record "$kind: build" FAILED $((SECONDS - start))
        record "$kind: tests" SKIPPED 0
        return
    fi
    record "$kind: build" PASSED $((SECONDS - start))
    run_step "$kind: tests" run_ctest "$kind"
}

# The Python binding's pytest suite (tests/python) and the installed package
# with its consumer example (tests/packaging) are CTest tests of the normal
# build, so they run in its suite above.

# The format check of every C and C++ file, and the lint check of src/ with
# the normal build's compile database (configured here when only the check
# was asked for).
run_format_check() { QOR_JOBS="$JOBS" bash "$QOR_ROOT/scripts/check-format.sh"; }
run_tidy_check() {
    local dir
    dir="$(build_dir_of normal)"
    if [ ! -f "$dir/compile_commands.json" ]; then
        cmake -S "$QOR_ROOT" -B "$dir" -DQOR_SANITIZE= >/dev/null || return 1
    fi
    QOR_BUILD_NORMAL="$dir" QOR_JOBS="$JOBS" bash "$QOR_ROOT/scripts/run-tidy.sh"
}

# Later steps, each a script of its own (given the build directories in
# QOR_BUILD_NORMAL, QOR_BUILD_ASAN and QOR_BUILD_TSAN and the job count in
# QOR_JOBS):
#   scripts/run-fuzz.sh          libFuzzer targets (clang 14), bounded time each
#   scripts/run-leak-check.sh    leak check of the whole suite
#   scripts/run-arm64-tests.sh   the arm64 cross build, its tests under qemu, its packages
#   scripts/run-windows-tests.sh the mingw-w64 cross builds, their tests under Wine (x86: in a root)
run_hook() {
    local script="$QOR_ROOT/scripts/$1"
    QOR_BUILD_NORMAL="$(build_dir_of normal)" QOR_BUILD_ASAN="$(build_dir_of asan)" \
    QOR_BUILD_TSAN="$(build_dir_of tsan)" QOR_BUILD_ARM64="$BUILD_BASE/ci-arm64" QOR_JOBS="$JOBS" \
        bash "$script"
}


# ---- The run ----------------------------------------------------------------

for kind in "${SELECTED[@]}"; do
    case "$kind" in
        normal | asan | tsan | format | tidy) ;;
        *) qor_fail "unknown step '$kind' (normal, asan, tsan, format or tidy)" ;;
    esac
done
selected() { case " ${SELECTED[*]} " in *" $1 "*) return 0 ;; esac; return 1; }

for kind in normal asan tsan; do
    selected "$kind" && run_build "$kind"
done
# The checks come after the builds, with the normal build or on their own.
if selected normal || selected format; then
    run_step "format (clang-format 14)" run_format_check
fi
if selected normal || selected tidy; then
    run_step "tidy src/ (clang-tidy 14)" run_tidy_check
fi
# The later steps come with a run of all three builds.
if selected normal && selected asan && selected tsan; then
    run_step "fuzz targets" run_hook run-fuzz.sh
    run_step "leak check" run_hook run-leak-check.sh
    run_step "arm64 (qemu)" run_hook run-arm64-tests.sh
    run_step "windows (Wine)" run_hook run-windows-tests.sh
fi

echo
echo "==== Summary ===="
printf '%s\n' "${SUMMARY[@]}"
if [ "$FAILED" -ne 0 ]; then
    echo "==== Some steps FAILED ===="
else
    echo "==== All steps passed ===="
fi
echo "tests: $TESTS_PASSED passed, $TESTS_FAILED failed, $TESTS_SKIPPED skipped"
exit "$FAILED"
