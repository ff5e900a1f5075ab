// Signing a request and checking a signed reply, against the bare MD5 of the
// same bytes (message followed by key) that each of them has to hash.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/md5.h"
#include "no_transport_connector.h"
#include "support/signed_reply.h"

namespace {

// Counts what verification passes on: no lock and no allocation in what the
// bench measures, which the tests' recording connector would add.
class CountingConnector : public qor_test::NoTransportConnector {
public:
    CountingConnector() : NoTransportConnector(qor_bench::BENCH_KEY) {}
    void handle_verified_response(const std::string& response) override {
        if (response.empty())
            ++rejected;
        else
            ++accepted;
    }

    std::int64_t accepted = 0;
    std::int64_t rejected = 0;
};

void md5_bare(benchmark::State& state) {
    const std::string bytes = qor_bench::json_body(static_cast<std::size_t>(state.range(0))) + qor_bench::BENCH_KEY;
    Md5State md5;
    for (auto _ : state) {
        md5Init(&md5);
        md5Update(&md5, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        md5Finalize(&md5);
        benchmark::DoNotOptimize(md5.digest);
        benchmark::ClobberMemory();
    }
}

void sign_request(benchmark::State& state) {
    CountingConnector connector;
    const std::string request = qor_bench::json_body(static_cast<std::size_t>(state.range(0)));
    if (connector.create_sign_message(request) != qor_bench::signed_reply(request, qor_bench::BENCH_KEY)) {
        state.SkipWithError("the library's frame differs from the reference frame");
        return;
    }
    for (auto _ : state) {
        std::string frame = connector.create_sign_message(request);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

void verify_reply(benchmark::State& state) {
    CountingConnector connector;
    // As it arrives from a terminal: signed, with a line end behind it.
    const std::string reply =
        qor_bench::signed_reply(qor_bench::json_body(static_cast<std::size_t>(state.range(0))), qor_bench::BENCH_KEY) +
        "\r\n";
    for (auto _ : state) {
        connector.verify_response(reply);
        benchmark::ClobberMemory();
    }
    if (connector.rejected != 0 || connector.accepted != state.iterations()) {
        state.SkipWithError("the library did not accept every signed reply");
    }
}

}  // namespace

#define QOR_REPLY_SIZES ->RangeMultiplier(4)->Range(64, 64 << 10)
BENCHMARK(md5_bare) QOR_REPLY_SIZES;
BENCHMARK(sign_request) QOR_REPLY_SIZES;
BENCHMARK(verify_reply) QOR_REPLY_SIZES;
#undef QOR_REPLY_SIZES
