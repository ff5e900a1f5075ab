#pragma once
// Waits for a state that nothing signals (a flag of the library, a count the
// system keeps): asks the predicate until it holds or `bound` has passed.
// Whatever can be waited on instead (a log line, a future, a frame at the
// terminal double) is waited on; this is for the rest.

#include <chrono>
#include <thread>

namespace qor_test {

template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds bound,
                std::chrono::milliseconds between_asks = std::chrono::milliseconds(1)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= give_up) return holds();
        std::this_thread::sleep_for(between_asks);
    }
    return true;
}

}  // namespace qor_test
