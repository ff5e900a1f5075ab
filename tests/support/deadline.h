#pragma once
// What is left of a deadline, in the milliseconds poll() takes; 0 once past.

#include <chrono>

namespace qor_test {

inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace qor_test
