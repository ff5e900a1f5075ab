#pragma once
// What a terminal sends back, built independently of the library (OpenSSL's
// MD5), so that the benches also show the library accepting real replies.

#include <cstddef>
#include <string>

namespace qor_bench {

// 32 upper-case hex digits of MD5(bytes).
std::string md5_hex(const std::string& bytes);
// "@" + md5_hex(body + key) + body.
std::string signed_reply(const std::string& body, const std::string& key);
// A JSON object of exactly `size` bytes (at least 16), beginning with "{".
std::string json_body(std::size_t size);

// The key every bench uses.
inline const char* const BENCH_KEY = "0123456789ABCDEF0123456789ABCDEF";

}  // namespace qor_bench
