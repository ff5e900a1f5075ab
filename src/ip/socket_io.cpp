#include "ip/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace qor_pos_ip {

namespace {

bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

int connect_within(int fd, const SocketAddress& address, std::chrono::milliseconds bound) {
    using clock = std::chrono::steady_clock;
    if (!set_blocking(fd, false)) {
        return -1;
    }
    if (::connect(fd, address.get(), address.length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return -1;
        }
        const auto deadline = clock::now() + bound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) {
                return -1;
            }
            pollfd entry{fd, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return -1;
            }
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return -1;
        }
    }
    return set_blocking(fd, true) ? 0 : -1;
}

ssize_t send_within(int fd, const char* data, std::size_t length, std::chrono::milliseconds bound) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(bound.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        return -1;
    }
    for (;;) {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

}  // namespace qor_pos_ip
