// MD5 throughput of the library's digest against OpenSSL's in the same process.
// OpenSSL's low-level MD5 calls are the strict reference (no per-call context
// set-up, hand-written assembly); they are deprecated in OpenSSL 3, hence the
// local suppression.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/md5.h"

namespace {

std::vector<std::uint8_t> message_of(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

void md5_qor(benchmark::State& state) {
    const auto message = message_of(static_cast<std::size_t>(state.range(0)));
    Md5State md5;
    for (auto _ : state) {
        md5Init(&md5);
        md5Update(&md5, message.data(), message.size());
        md5Finalize(&md5);
        benchmark::DoNotOptimize(md5.digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}

void md5_openssl(benchmark::State& state) {
    const auto message = message_of(static_cast<std::size_t>(state.range(0)));
    MD5_CTX context;
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5_Init(&context);
        MD5_Update(&context, message.data(), message.size());
        MD5_Final(digest, &context);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}

}  // namespace

BENCHMARK(md5_qor)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(md5_openssl)->Arg(64)->Arg(1024)->Arg(16384);
