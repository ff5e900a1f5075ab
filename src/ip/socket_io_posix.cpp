// The IP transport's sockets on Unix: non-blocking connect and send under
// poll, a listener whose accepts never block, and an eventfd as the wake-up.
#include "ip/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qor_pos_ip {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors come from calls that return int, so narrowing the wider handle type back loses
// nothing.
int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

// Reads errno, so it has to run before another call can overwrite the failure being reported.
int failure() { return -errno; }

// Rewrites only O_NONBLOCK and keeps the descriptor's other status flags, which is why they are
// read first.
bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

// Milliseconds left until the deadline, 0 once it has passed.
int left_until(Clock::time_point deadline) {
    // The cast cuts off fractions: 2.9 ms left gives 2, and 0.9 ms gives 0, which callers treat as
    // expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

sockaddr* as_sockaddr(SocketAddress& address) { return reinterpret_cast<sockaddr*>(address.storage); }
const sockaddr* as_sockaddr(const SocketAddress& address) { return reinterpret_cast<const sockaddr*>(address.storage); }

// strerror_r comes in two forms: GNU's returns the text (not always in the
// buffer), XSI's returns 0 and fills the buffer. Overloads pick the one the C
// library declares.
[[maybe_unused]] std::string text_of(const char* text, const char*) { return text; }
[[maybe_unused]] std::string text_of(int status, const char* buffer) {
    return status == 0 ? std::string(buffer) : std::string();
}

}  // namespace

// Threads of several jobs format causes at once: strerror's shared buffer
// is not safe for that, strerror_r's own buffer is.
std::string cause_text(int cause) {
    char buffer[256] = {};
    std::string text = text_of(strerror_r(-cause, buffer, sizeof buffer), buffer);
    return text.empty() ? "Unknown error " + std::to_string(-cause) : text;
}

// The counter starts at 0, which is not readable, so a new object is not set. EFD_NONBLOCK lets
// drain() return at once when nothing was set.
WakeUp::WakeUp() : handle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (handle < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

WakeUp::~WakeUp() { ::close(fd_of(handle)); }

void WakeUp::wake() const {
    // Only fails when the counter is saturated, which still reads as woken.
    (void)eventfd_write(fd_of(handle), 1);
}

// One read takes the whole counter: after three wake() calls it returns 3 and leaves 0, so a
// single drain() clears them together.
void WakeUp::drain() const {
    eventfd_t count = 0;
    (void)eventfd_read(fd_of(handle), &count);
}

// Polls instead of reading, which leaves the counter untouched. A signal only restarts the poll.
void WakeUp::wait() const {
    pollfd entry{fd_of(handle), POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

int open_stream_socket(IpFamily family, SocketHandle& out) {
    // SOCK_CLOEXEC applies from creation on, so a child process started by another thread at that
    // moment cannot inherit the descriptor.
    const int fd = ::socket(native_family(family), SOCK_STREAM | SOCK_CLOEXEC, 0);
    out = fd < 0 ? NO_SOCKET : fd;
    return fd < 0 ? failure() : 0;
}

void close_socket_handle(SocketHandle socket) { (void)::close(fd_of(socket)); }

// Starts the connect on a non-blocking socket, polls it together with the wake-up until the
// deadline, then asks the socket how it ended. The socket is not closed here on a failure; that
// stays with the caller.
int connect_within(SocketHandle socket, const SocketAddress& address, std::chrono::milliseconds bound,
                   const WakeUp& wake) {
    const int fd = fd_of(socket);
    if (!set_blocking(fd, false)) {
        return failure();
    }
    if (::connect(fd, as_sockaddr(address), static_cast<socklen_t>(address.length)) != 0) {
        // An interrupted connect carries on in the background like one in progress, so both are
        // waited for rather than started again.
        if (errno != EINPROGRESS && errno != EINTR) {
            return failure();
        }
        const auto deadline = Clock::now() + bound;
        for (;;) {
            // Worked out anew each round, so that interruptions by signals do not lengthen the
            // total wait.
            const int left = left_until(deadline);
            if (left == 0) {
                return -ETIMEDOUT;
            }
            pollfd entries[2] = {{fd, POLLOUT, 0}, {fd_of(wake.native()), POLLIN, 0}};
            const int ready = ::poll(entries, 2, left);
            // Checked before the socket, so a cancel wins when both are ready in the same poll.
            if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
                return -ECANCELED;  // woken: the caller looks at why
            }
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return failure();
            }
        }
        // Poll reports a failed connect as ready too; only SO_ERROR tells the outcomes apart. It
        // is 0 when connected, or for example ECONNREFUSED, returned negated.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return failure();
        }
        if (error != 0) {
            return -error;
        }
    }
    return set_blocking(fd, true) ? 0 : failure();
}

int send_all_within(SocketHandle socket, const char* data, std::size_t length, std::chrono::milliseconds bound) {
    const int fd = fd_of(socket);
    const auto deadline = Clock::now() + bound;
    while (length > 0) {
        // MSG_DONTWAIT makes just this call non-blocking, so the socket's own mode stays as it is.
        // With MSG_NOSIGNAL a closed connection comes back as EPIPE.
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // A send may take only part of the data; the rest goes out in the next round.
            data += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0) {
            return -EPIPE;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return failure();
        }
        // The peer's window and our buffer are full: wait for room.
        const int left = left_until(deadline);
        if (left == 0) {
            return -ETIMEDOUT;
        }
        pollfd entry{fd, POLLOUT, 0};
        // The result needs no look beyond errors: after readiness, a time-out or a signal, the
        // loop tries the send again and that decides.
        if (::poll(&entry, 1, left) < 0 && errno != EINTR) {
            return failure();
        }
    }
    return 0;
}

void discard_unsent_on_close(SocketHandle socket) {
    // Lingering switched on with a time of zero is what turns the close into a reset.
    const linger abortive{1, 0};
    (void)setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Each branch sets `failed` before making its call, so the first failure leaves the right step in
// it. After a success it reads `listen` and means nothing; go by the return value.
int open_listening_socket(IpFamily family, std::uint16_t port, SocketHandle& out, ListenStep& failed) {
    failed = ListenStep::socket;
    if (const int opened = open_stream_socket(family, out); opened != 0) {
        return opened;
    }
    const int fd = fd_of(out);
    // Lets the port be bound again while earlier connections on it are still in TIME_WAIT.
    const int reuse = 1;
    const SocketAddress local = make_wildcard_address(family, port);
    int cause = 0;
    // Non-blocking: an accept after a wait never blocks on a connection the
    // peer dropped in between. Each branch of the chain records its own step.
    // NOLINTBEGIN(bugprone-branch-clone)
    if (failed = ListenStep::reuse_address;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0 || !set_blocking(fd, false)) {
        cause = failure();
    } else if (failed = ListenStep::bind; ::bind(fd, as_sockaddr(local), static_cast<socklen_t>(local.length)) < 0) {
        cause = failure();
    } else if (failed = ListenStep::listen; ::listen(fd, LISTEN_BACKLOG) < 0) {
        cause = failure();
    }
    // NOLINTEND(bugprone-branch-clone)
    if (cause != 0) {
        close_socket_handle(out);
        out = NO_SOCKET;
    }
    return cause;
}

int accept_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer) {
    peer = SocketAddress{};
    // Goes in as the room available and comes back as the size of the address written, which
    // differs between IPv4 and IPv6.
    socklen_t length = sizeof peer.storage;
    // The listener's non-blocking mode does not pass to the new socket, and SOCK_NONBLOCK is not
    // asked for, so the connection blocks.
    const int fd = ::accept4(fd_of(listener), as_sockaddr(peer), &length, SOCK_CLOEXEC);
    peer.length = static_cast<int>(length);
    out = fd < 0 ? NO_SOCKET : fd;
    return fd < 0 ? failure() : 0;
}

int take_queued_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer) {
    // The listener is non-blocking from its opening on.
    return accept_connection(listener, out, peer);
}

bool connection_queued(SocketHandle listener) {
    pollfd entry{fd_of(listener), POLLIN, 0};
    // The zero time-out makes this a look only; the connection stays queued. A failed poll counts
    // as none queued.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

int bytes_waiting(SocketHandle socket, std::size_t& count) {
    int waiting = 0;
    count = 0;
    if (::ioctl(fd_of(socket), FIONREAD, &waiting) != 0) {
        return failure();
    }
    count = waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
    return 0;
}

int receive_some(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& count) {
    // `capacity` must be above 0: a read into no room also returns 0 and would look like the
    // peer's close.
    const ssize_t received = ::read(fd_of(socket), buffer, capacity);
    count = received > 0 ? static_cast<std::size_t>(received) : 0;
    return received < 0 ? failure() : 0;
}

bool is_retry(int cause) {
    return cause == -EAGAIN || cause == -EWOULDBLOCK || cause == -EINTR || cause == -ECONNABORTED;
}

// Nothing is registered with the system, so there is no set-up that could fail and nothing for the
// destructor to undo. The socket remains the caller's to close.
SocketWatch::SocketWatch(SocketHandle socket, WatchFor what) : socket(socket), what(what) {}

SocketWatch::~SocketWatch() = default;

Wake SocketWatch::wait(const WakeUp& wake, std::chrono::milliseconds bound, int& cause) {
    (void)what;  // poll reports connections and data alike as POLLIN
    (void)setup_cause;
    (void)closed_seen;  // poll reports a close at every wait
    pollfd entries[2] = {{fd_of(socket), POLLIN, 0}, {fd_of(wake.native()), POLLIN, 0}};
    // Any negative bound becomes -1, poll's value for no limit; 0 looks once without waiting.
    const int ready = ::poll(entries, 2, bound.count() < 0 ? -1 : static_cast<int>(bound.count()));
    if (ready == 0) {
        return Wake::timed_out;
    }
    if (ready < 0) {
        cause = failure();
        // A signal is reported as woken although the wake-up may not be set, so callers must check
        // their own state and be ready to wait again.
        return errno == EINTR ? Wake::woken : Wake::failed;
    }
    // Any event counts, including POLLERR and POLLHUP, so that the following read or accept
    // reports the error. The socket wins here when the wake-up is set as well.
    return entries[0].revents != 0 ? Wake::ready : Wake::woken;
}

}  // namespace qor_pos_ip
