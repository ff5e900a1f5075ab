#!/usr/bin/env bash
# The long soak: 100,000 IP transactions through the exports against the
# terminal simulator (good replies, wrong signatures, time-outs, cancels),
# in a network namespace of its own. It checks every outcome, and that the
# process's descriptors, threads and resident memory (at most 1 MiB of growth
# from the first to the last thousand transactions) come back to their
# baseline. Takes about 35 minutes on a 2-core machine; the test command runs a
# short version of the same test (about 1,000 transactions).
#
#   bash scripts/run-soak.sh                          # 100,000 transactions
#   QOR_SOAK_TRANSACTIONS=20000 bash scripts/run-soak.sh
#   QOR_SOAK_SEED=1234 bash scripts/run-soak.sh       # repeat a run's mix
#
# Environment: QOR_SOAK_TRANSACTIONS, QOR_SOAK_SEED, QOR_BUILD_NORMAL (a
# normal build directory; default build/soak, made when missing), QOR_JOBS.
set -u
# shellcheck source=scripts/lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

BUILD="${QOR_BUILD_NORMAL:-$QOR_ROOT/build/soak}"
export QOR_SOAK_TRANSACTIONS="${QOR_SOAK_TRANSACTIONS:-100000}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    qor_say "soak: configure a normal build in $BUILD"
    cmake -S "$QOR_ROOT" -B "$BUILD" || qor_fail "configuring failed"
fi
grep -q '^QOR_SANITIZE:STRING=$' "$BUILD/CMakeCache.txt" ||
    qor_fail "$BUILD is a sanitizer build: the memory bound needs a normal one"
cmake --build "$BUILD" -j "$(qor_jobs)" --target reliability_soak_test qor-terminal-simulator ||
    qor_fail "building the soak test failed"

qor_say "soak: $QOR_SOAK_TRANSACTIONS transactions"
exec sh "$QOR_ROOT/tests/support/run-in-netns.sh" "$BUILD/tests/reliability/reliability_soak_test"
