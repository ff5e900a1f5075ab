#pragma once
// Sanitizer builds run several times slower and keep freed memory in
// quarantine: the long-running tests scale their work down there and leave
// memory bounds to the normal build.

#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_RELIABILITY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOR_RELIABILITY_SANITIZED 1
#endif
#endif

namespace reliability {

#ifdef QOR_RELIABILITY_SANITIZED
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

// The value of an environment variable as a positive number, or fallback.
inline long from_environment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (end != nullptr && *end == '\0' && value > 0) ? value : fallback;
}

}  // namespace reliability
