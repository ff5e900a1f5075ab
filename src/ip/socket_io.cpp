/*
 * Connects and sends on POSIX sockets with a bound on how long the caller can be held up. Both
 * operations fix a steady-clock deadline and recompute the time left before each poll, so
 * interrupted calls do not stretch it. Connecting changes the descriptor's blocking mode and
 * restores it on success, while sending asks for non-blocking behaviour per call. Descriptors stay
 * the caller's to close.
 */
#include "ip/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qor_pos_ip {

namespace {

using Clock = std::chrono::steady_clock;

bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

// Milliseconds left until the deadline, 0 once it has passed.
int left_until(Clock::time_point deadline) {
    // Rounds down, so with 0.9 ms left this gives 0 and callers treat the deadline as reached.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int connect_within(int fd, const SocketAddress& address, std::chrono::milliseconds bound, int wake_fd) {
    if (!set_blocking(fd, false)) {
        return -1;
    }
    if (::connect(fd, address.get(), address.length) != 0) {
        // After EINTR the connection attempt goes on in the background, so it is awaited just like
        // EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            return -1;
        }
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const int left = left_until(deadline);
            if (left == 0) {
                return -1;
            }
            pollfd entries[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(entries, 2, left);
            // Tested before the socket, so a wake-up wins even if the connection completed in the
            // same poll.
            if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
                return -1;  // woken: the caller looks at why
            }
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return -1;
            }
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Poll also reports a failed attempt as ready; SO_ERROR tells whether the connection was
        // made.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return -1;
        }
    }
    return set_blocking(fd, true) ? 0 : -1;
}

// False can come after part of the data has gone out. The deadline is consulted only when the
// socket takes no more, and an empty buffer succeeds at once.
bool send_all_within(int fd, const char* data, std::size_t length, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        // The peer's window and our buffer are full: wait for room.
        const int left = left_until(deadline);
        if (left == 0) {
            return false;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, left) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void discard_unsent_on_close(int fd) {
    // Lingering on with zero seconds makes close drop unsent data and reset the connection.
    const linger abortive{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace qor_pos_ip
