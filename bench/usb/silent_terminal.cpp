/*
 * Drains a request from the master side of a pseudo-terminal and discards the bytes, succeeding
 * once enough have come and failing at a steady-clock deadline or a dead line.
 */
#include "usb/silent_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qor_bench {

bool take_request(int master, std::size_t bytes, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buffer[4096];
    std::size_t taken = 0;
    while (taken < bytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A remainder under one millisecond truncates to 0 and counts as expired, so poll never
        // gets a negative, endless time-out.
        if (left.count() <= 0) return false;
        pollfd entry{master, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        taken += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qor_bench
