#!/usr/bin/env bash
# The benchmark command. Installs what is missing (as root), configures a
# Release build with the benchmarks, builds them, runs them and prints one
# table: every figure beside its reference measured in the same run, the
# ratio, the target and whether it was met.
#
#   bash scripts/run-bench.sh              # the whole suite (about a minute and a half)
#   bash scripts/run-bench.sh digest ip    # only these parts: digest, ip, usb, instructions
#
# Environment: QOR_BENCH_BUILD (build directory, default ./build-bench),
# QOR_JOBS (parallel build jobs, default 2), QOR_BENCH_ARGS (extra Google
# Benchmark flags for every executable, e.g. "--benchmark_filter=md5").
#
# The IP benches bind the terminal's fixed ports 9002 and 9005, so they run
# in a network namespace of their own (root); the USB benches mount a private
# /dev and /sys/class/tty in a mount namespace of their own (root). The part
# "instructions" runs one IP transaction under callgrind (valgrind) and
# counts its instructions, a figure that repeats where times vary.
set -u

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QOR_BENCH_BUILD:-$ROOT/build-bench}"
JOBS="${QOR_JOBS:-2}"
PACKAGES=(cmake make g++ libcxx-serial-dev libbenchmark-dev libssl-dev iproute2 util-linux valgrind)
PARTS=("$@")
[ ${#PARTS[@]} -eq 0 ] && PARTS=(digest ip usb instructions)
read -r -a EXTRA_ARGS <<<"${QOR_BENCH_ARGS:-}"

say() { printf '==> %s\n' "$*"; }
fail() { printf 'error: %s\n' "$*" >&2; exit 1; }

install_missing() {
    local missing=() package
    for package in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || fail "missing packages: ${missing[*]} (run as root, or: apt-get install ${missing[*]})"
    say "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || fail "apt-get update failed"
    apt-get install -y -q --no-install-recommends "${missing[@]}" || fail "apt-get install failed"
}

# Runs the IP benches with only loopback up, where no other program can hold
# the fixed ports; without a namespace, one at a time with the tests that
# use them (the lock of tests/support/run-in-netns.sh).
run_with_fixed_ports() {
    if unshare --net true 2>/dev/null; then
        unshare --net sh -c 'ip link set lo up && exec "$@"' qor-bench "$@"
    else
        echo "run-bench: cannot make a network namespace; holding the fixed-port lock instead" >&2
        flock "${TMPDIR:-/tmp}/qor-fixed-ports.lock" "$@"
    fi
}

command -v dpkg-query >/dev/null 2>&1 || fail "dpkg-query not found: this script expects a Debian machine"
install_missing

say "configuring a Release build in $BUILD"
mkdir -p "$BUILD" && cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQOR_SANITIZE= -DQOR_BUILD_BENCH=ON \
    -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_TOOLS=OFF >"$BUILD/configure.log" 2>&1 ||
    { cat "$BUILD/configure.log" >&2; fail "configuring failed"; }
targets=()
for part in "${PARTS[@]}"; do
    case "$part" in
        digest | ip | usb | instructions) targets+=("qor_bench_$part") ;;
        *) fail "unknown part '$part' (digest, ip, usb, instructions)" ;;
    esac
done
say "building ${targets[*]}"
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}" || fail "building failed"

# callgrind's dumps of the last run stay for callgrind_annotate.
rm -rf "$BUILD/callgrind" && mkdir -p "$BUILD/callgrind"
TABLE="$(mktemp)"
trap 'rm -f "$TABLE"' EXIT
export QOR_BENCH_TABLE="$TABLE"
status=0
for part in "${PARTS[@]}"; do
    binary="$BUILD/bench/qor_bench_$part"
    say "running $part"
    case "$part" in
        ip) run_with_fixed_ports "$binary" "${EXTRA_ARGS[@]}" ;;
        instructions) run_with_fixed_ports env QOR_CALLGRIND_OUT="$BUILD/callgrind/out" \
            valgrind --tool=callgrind --quiet --compress-strings=no --compress-pos=no --callgrind-out-file="$BUILD/callgrind/out" \
            "$binary" "${EXTRA_ARGS[@]}" ;;
        *) "$binary" "${EXTRA_ARGS[@]}" ;;
    esac || { echo "run-bench: $part exited with $?" >&2; status=1; }
done

echo
echo "==================== benchmark results ===================="
{
    printf 'part\tfigure\tlibrary\treference\tratio\ttarget\tverdict\n'
    cat "$TABLE"
} | column -t -s "$(printf '\t')"
missed="$(cut -f7 "$TABLE" | grep -c '^MISSED$')"
met="$(cut -f7 "$TABLE" | grep -c '^met$')"
echo
echo "targets met: $met, missed: $missed"
exit $status
