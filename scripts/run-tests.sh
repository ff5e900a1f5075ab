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
#
# Environment: QOR_JOBS (parallel jobs), QOR_BUILD_BASE (default ./build),
# QOR_CTEST_ARGS (extra ctest arguments, e.g. "-R ip_").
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

run_ctest() {
    # shellcheck disable=SC2086 # QOR_CTEST_ARGS is a list of words
    ctest --test-dir "$(build_dir_of "$1")" --output-on-failure --no-tests=error \
        -j "$JOBS" --timeout 900 ${QOR_CTEST_ARGS:-}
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

# ---- Steps after the normal build's suite --------------------------------

# Python binding: its pytest suite against the library of the normal build,
# in a network namespace of its own (the tests use the terminal's ports).
run_python_tests() {
    local tests="$QOR_ROOT/bindings/python/tests" build
    build="$(build_dir_of normal)"
    if [ ! -d "$tests" ]; then
        echo "no Python tests yet ($tests)"
        return 0
    fi
    local status=0
    QOR_POS_SDK_LIBRARY="$build/libQOR_POS_SDK_CORE.so.1" \
    QOR_TERMINAL_SIMULATOR="$build/tools/terminal_simulator/qor-terminal-simulator" \
    PYTHONPATH="$QOR_ROOT/bindings/python${PYTHONPATH:+:$PYTHONPATH}" \
    PYTHONDONTWRITEBYTECODE=1 \
        sh "$QOR_ROOT/tests/support/run-in-netns.sh" \
        python3 -m pytest -q -p no:cacheprovider "$tests" || status=$?
    # pytest's 5 means that it collected no test: no failure, but say so.
    if [ "$status" -eq 5 ]; then
        echo "pytest collected no test in $tests"
        return 0
    fi
    return "$status"
}

# Later steps, each a script of its own that this command runs once it exists
# (given the build directories in QOR_BUILD_NORMAL, QOR_BUILD_ASAN and
# QOR_BUILD_TSAN and the job count in QOR_JOBS):
#   scripts/run-package-test.sh  installed package and the consumer example
#   scripts/run-fuzz.sh          libFuzzer targets (clang 14), bounded time each
#   scripts/run-leak-check.sh    leak check of the whole suite
run_hook() {
    local script="$QOR_ROOT/scripts/$1"
    QOR_BUILD_NORMAL="$(build_dir_of normal)" QOR_BUILD_ASAN="$(build_dir_of asan)" \
    QOR_BUILD_TSAN="$(build_dir_of tsan)" QOR_JOBS="$JOBS" bash "$script"
}

hook_step() {
    local name="$1" script="$2"
    if [ -f "$QOR_ROOT/scripts/$script" ]; then
        run_step "$name" run_hook "$script"
    else
        record "$name" "not yet" 0
    fi
}

# ---- The run ----------------------------------------------------------------

for kind in "${SELECTED[@]}"; do
    case "$kind" in
        normal)
            run_build normal
            run_step "python binding tests" run_python_tests
            hook_step "package and consumer test" run-package-test.sh
            ;;
        asan | tsan)
            run_build "$kind"
            ;;
        *)
            qor_fail "unknown build '$kind' (normal, asan or tsan)"
            ;;
    esac
done
if [ ${#SELECTED[@]} -eq 3 ]; then
    hook_step "fuzz targets" run-fuzz.sh
    hook_step "leak check" run-leak-check.sh
fi

echo
echo "==== Summary ===="
printf '%s\n' "${SUMMARY[@]}"
if [ "$FAILED" -ne 0 ]; then
    echo "==== Some steps FAILED ===="
    exit 1
fi
echo "==== All steps passed ===="
