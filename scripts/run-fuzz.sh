#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang 14 (ASan+UBSan, the
# library instrumented for coverage) and runs each for a bounded time,
# starting from its committed seed corpus. Fails when any target crashes,
# breaks one of its properties, leaks, hangs, or when a sanitizer reports.
#
#   bash scripts/run-fuzz.sh                       # every target, 30 s each
#   QOR_FUZZ_SECONDS=300 bash scripts/run-fuzz.sh fuzz_ip_reply
#
# Environment: QOR_FUZZ_SECONDS (per target, default 30), QOR_BUILD_FUZZ
# (build directory; default next to QOR_BUILD_ASAN, else build/fuzz),
# QOR_JOBS (build jobs). The targets that bind the terminal's ports or send
# run in a network namespace of their own (root needed; skipped otherwise).
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

SECONDS_PER_TARGET="${QOR_FUZZ_SECONDS:-30}"
if [ -n "${QOR_BUILD_FUZZ:-}" ]; then
    BUILD="$QOR_BUILD_FUZZ"
elif [ -n "${QOR_BUILD_ASAN:-}" ]; then
    BUILD="$(dirname "$QOR_BUILD_ASAN")/fuzz"
else
    BUILD="$QOR_ROOT/build/fuzz"
fi
ALL_TARGETS=(fuzz_reply_verification fuzz_address_checks fuzz_wide_arguments fuzz_ip_reply)
NETWORK_TARGETS=" fuzz_wide_arguments fuzz_ip_reply "
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL_TARGETS[@]}")

command -v clang++-14 >/dev/null 2>&1 || qor_fail "clang++-14 not found (Debian packages clang-14 and libclang-rt-14-dev)"

qor_say "fuzz targets: configure and build in $BUILD"
mkdir -p "$BUILD"
CC=clang-14 CXX=clang++-14 cmake -S "$QOR_ROOT" -B "$BUILD" -DQOR_FUZZ=ON -DQOR_SANITIZE=address \
    -DQOR_BUILD_TOOLS=OFF -DQOR_BUILD_BENCH=OFF >"$BUILD/configure.log" 2>&1 ||
    { cat "$BUILD/configure.log"; qor_fail "configuring the fuzz build failed"; }
cmake --build "$BUILD" -j "$(qor_jobs)" --target fuzz_targets || qor_fail "building the fuzz targets failed"

# Any sanitizer report ends the run with a failure; leaks are looked for
# after every input that allocated more than it freed, and at exit.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

can_make_namespace=0
unshare --net true 2>/dev/null && can_make_namespace=1

RESULTS=()
FAILED=0
for target in "${TARGETS[@]}"; do
    program="$BUILD/tests/fuzz/$target"
    seeds="$QOR_ROOT/tests/fuzz/corpus/$target"
    work="$BUILD/corpus/$target"
    artifacts="$BUILD/artifacts"
    log="$BUILD/$target.log"
    [ -x "$program" ] || { RESULTS+=("$target: not built"); FAILED=1; continue; }
    mkdir -p "$work" "$artifacts"
    runner=()
    if [[ "$NETWORK_TARGETS" == *" $target "* ]]; then
        if [ "$can_make_namespace" -ne 1 ]; then
            RESULTS+=("$target: SKIPPED (needs a network namespace of its own: run as root)")
            continue
        fi
        runner=(sh "$QOR_ROOT/tests/support/run-in-netns.sh")
    fi
    qor_say "$target: ${SECONDS_PER_TARGET} s"
    # New inputs go to the work corpus in the build directory; the committed
    # seeds are only read.
    "${runner[@]}" "$program" -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work" "$seeds" >"$log" 2>&1
    status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    if [ "$status" -ne 0 ] || grep -qE '^==[0-9]+==ERROR|^SUMMARY: .*Sanitizer|property broken' "$log"; then
        FAILED=1
        RESULTS+=("$target: FAILED after ${runs:-?} runs (exit $status); log $log, inputs in $artifacts")
        echo "---- last lines of $log"
        tail -n 60 "$log"
    else
        RESULTS+=("$target: passed, ${runs:-?} runs")
    fi
done

echo
echo "==== Fuzz targets ===="
printf '%s\n' "${RESULTS[@]}"
exit "$FAILED"
