// The hashing figures: each against its reference from the same run.
#include <string>

#include "support/bench_main.h"

namespace {

using qor_bench::Result;
using qor_bench::Row;
using qor_bench::Verdict;

std::string size_text(long bytes) {
    return bytes >= 1024 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " B";
}

std::string rate_text(long bytes, double ns) { return qor_bench::fixed(bytes / ns * 1e3, 0) + " MB/s"; }

std::string time_text(double ns) {
    return ns >= 1e4 ? qor_bench::fixed(ns / 1e3, 1) + " us" : qor_bench::fixed(ns, 0) + " ns";
}

void add_md5_rows(const qor_bench::Results& results, qor_bench::ResultTable& table) {
    struct Case {
        long size;
        double at_least;  // 0: no target at this size
    };
    // 64 B is one message block and one padding block against OpenSSL's
    // hand-written assembly: parity, within the spread of a shared machine.
    for (const Case c : {Case{64, 0.95}, Case{1024, 0.0}, Case{16384, 0.9}}) {
        const Result* ours = results.find("md5_qor/" + std::to_string(c.size));
        const Result* openssl = results.find("md5_openssl/" + std::to_string(c.size));
        if (!ours || !openssl || !ours->ok || !openssl->ok) continue;
        const double ratio = openssl->real_ns / ours->real_ns;  // throughput ratio
        Row row{"MD5 throughput, " + size_text(c.size),
                rate_text(c.size, ours->real_ns),
                "OpenSSL " + rate_text(c.size, openssl->real_ns),
                qor_bench::times(ratio),
                "-",
                Verdict::none};
        if (c.at_least > 0) {
            row.target = ">= " + qor_bench::times(c.at_least);
            row.verdict = ratio >= c.at_least ? Verdict::met : Verdict::missed;
        }
        table.add(row);
    }
}

// Signing and checking cost the digest of the same bytes plus a fixed part
// that does not grow with the size: one allocation (the frame, or the body
// handed on), the lock around the key, the 32 hex digits, the trimming. At
// 64 B the digest takes under 200 ns, so that fixed part is held to a time of
// its own; from 256 B on the whole call is held to the digest's time.
constexpr long FIXED_PART_UP_TO = 64;
constexpr double FIXED_PART_AT_MOST_NS = 100.0;

void add_signing_rows(const qor_bench::Results& results, qor_bench::ResultTable& table) {
    constexpr double AT_MOST = 1.2;
    for (const char* operation : {"sign_request", "verify_reply"}) {
        for (long size = 64; size <= (64 << 10); size *= 4) {
            const Result* ours = results.find(std::string(operation) + "/" + std::to_string(size));
            const Result* bare = results.find("md5_bare/" + std::to_string(size));
            if (!ours || !bare) continue;
            if (!ours->ok) {
                table.add({std::string(operation) + ", " + size_text(size), "error: " + ours->error, "-", "-", "-",
                           Verdict::missed});
                continue;
            }
            const double ratio = ours->real_ns / bare->real_ns;
            const std::string name =
                std::string(operation == std::string("sign_request") ? "create_sign_message" : "verify_response") +
                ", " + size_text(size);
            if (size <= FIXED_PART_UP_TO) {
                const double fixed_ns = ours->real_ns - bare->real_ns;
                table.add({name + " (fixed part)", time_text(ours->real_ns), "bare MD5 " + time_text(bare->real_ns),
                           "+" + qor_bench::fixed(fixed_ns, 0) + " ns",
                           "<= +" + qor_bench::fixed(FIXED_PART_AT_MOST_NS, 0) + " ns",
                           fixed_ns <= FIXED_PART_AT_MOST_NS ? Verdict::met : Verdict::missed});
                continue;
            }
            table.add({name, time_text(ours->real_ns), "bare MD5 " + time_text(bare->real_ns), qor_bench::times(ratio),
                       "<= " + qor_bench::times(AT_MOST), ratio <= AT_MOST ? Verdict::met : Verdict::missed});
        }
    }
}

void build_table(const qor_bench::Results& results, qor_bench::ResultTable& table) {
    add_md5_rows(results, table);
    add_signing_rows(results, table);
}

}  // namespace

int main(int argc, char** argv) {
    // Repeated and interleaved, so that a busy moment of the shared machine
    // does not fall on one side of a comparison only.
    return qor_bench::run_benchmarks(argc, argv, "Hashing and signing", build_table,
                                     {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                                      "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1"});
}
