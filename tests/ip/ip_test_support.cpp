/*
 * Plays the peer on the far side of the library's sockets: opens connections from a chosen source
 * address, sends and drains bytes, and holds or clogs fixed ports. Address text passes through
 * fill_address, and StalledRequestPort makes its filler connection with connect_from. A descriptor
 * from connect_from belongs to the caller, while PortHolder and StalledRequestPort close their
 * own. Chatter borrows its descriptor, so it must be destroyed before the caller closes it. The
 * timed loops measure against a steady-clock deadline fixed at entry, so retries do not extend it.
 */
#include "ip_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>


namespace ip_test {

namespace {

// Takes numeric text, as inet_pton looks up no names: IPv4 is tried first, then IPv6. On failure
// the length keeps its old value, so the result must be tested unless the text is known to be
// good.
bool fill_address(const std::string& text, std::uint16_t port, sockaddr_storage& address, socklen_t& length) {
    address = sockaddr_storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

int connect_from(const std::string& source, const std::string& target, std::uint16_t port,
                 std::chrono::milliseconds window) {
    sockaddr_storage from{}, to{};
    socklen_t from_length = 0, to_length = 0;
    if (!fill_address(source, 0, from, from_length) || !fill_address(target, port, to, to_length)) return -1;
    const auto deadline = Clock::now() + window;
    // The body runs at least once, so a window of 0ms means a single attempt. Each attempt takes a
    // new socket, because one whose connect failed cannot portably be used again.
    do {
        const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&to), to_length) == 0) {
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(10ms);  // the library is not listening yet
    } while (Clock::now() < deadline);
    return -1;
}

bool send_text(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A short send counts as a failure too.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool wait_for_peer_close(int fd, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        // Bytes that still arrive are read and dropped. 0 is an orderly close and -1 an error such
        // as a reset; both count as closed.
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

// The thread is the last member of the class, so fd and stopped are initialised before it starts.
Chatter::Chatter(int fd, std::string piece, std::chrono::milliseconds interval)
    : fd(fd), thread([this, fd, piece = std::move(piece), interval] {
          while (!stopped && send_text(fd, piece)) std::this_thread::sleep_for(interval);
      }) {}

Chatter::~Chatter() {
    stopped = true;
    // A send blocked on a peer that reads no more returns now.
    shutdown(fd, SHUT_RDWR);
    // A thread asleep between two pieces sees the flag when it wakes, so this can take about one
    // interval.
    thread.join();
}

PortHolder::PortHolder(int family, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    fill_address(family == AF_INET ? "0.0.0.0" : "0:0:0:0:0:0:0:0", port, address, length);
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Earlier tests leave connections of the port in TIME_WAIT.
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0) {
        close(fd);
        fd = -1;
    }
}

PortHolder::~PortHolder() {
    if (fd >= 0) close(fd);
}

StalledRequestPort::StalledRequestPort() {
    sockaddr_storage address{};
    socklen_t length = 0;
    fill_address("127.0.0.1", 9002, address, length);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 0) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:9002");
    }
    filler = connect_from("127.0.0.1", "127.0.0.1", 9002, 1s);
    if (filler < 0) throw std::runtime_error("cannot fill the accept queue");
}

StalledRequestPort::~StalledRequestPort() {
    if (filler >= 0) close(filler);
    if (listener >= 0) close(listener);
}

std::string StalledRequestPort::drain_and_read(std::chrono::milliseconds bound) {
    // Runs for the whole bound even when its connections have closed, since another may still
    // arrive.
    const auto deadline = Clock::now() + bound;
    std::vector<int> connections;
    std::string bytes;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        std::vector<pollfd> entries{{listener, POLLIN, 0}};
        for (const int fd : connections) entries.push_back({fd, POLLIN, 0});
        if (poll(entries.data(), entries.size(), static_cast<int>(left.count())) <= 0) continue;
        if ((entries[0].revents & POLLIN) != 0) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections.push_back(fd);
        }
        // The listener has slot 0, so entries[i] belongs to connections[i - 1]. A connection
        // accepted in this pass has no entry yet and is first read in the next one.
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (entries[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = read(entries[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                bytes.append(buffer, static_cast<std::size_t>(count));
            } else {
                close(connections[i - 1]);
                connections[i - 1] = -1;  // poll skips it from now on
            }
        }
    }
    for (const int fd : connections) {
        if (fd >= 0) close(fd);
    }
    return bytes;
}

std::chrono::milliseconds process_cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
    // Added up in microseconds and rounded down once: 1999600 user and 700 system give 2000 ms,
    // where rounding each part first would give 1999.
    return std::chrono::milliseconds((micros(usage.ru_utime) + micros(usage.ru_stime)) / 1000);
}

}  // namespace ip_test
