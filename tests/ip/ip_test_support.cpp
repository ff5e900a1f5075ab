/*
 * Drives raw TCP sockets from the test side and finds out from the kernel how far the other end
 * has got. The waiting helpers re-read the socket tables under /proc/net until an entry for the
 * given port shows the wanted state, so a test need not sleep for a guessed time. The connecting
 * and port-holding parts turn address text into a socket address through one shared helper, and
 * the stalled port makes its filler connection with the same function tests call directly.
 * Descriptors returned to a caller are the caller's to close; the classes that open their own
 * close them in their destructors.
 */
#include "ip_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "eventually.h"

namespace ip_test {

namespace {

// Tries the text as IPv4 first, then as IPv6. The port comes in host order and is stored in
// network order. The length is that of the family found, ready for bind and connect; it stays
// untouched when neither form matches.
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

// One socket as the kernel lists it in /proc/net/tcp and tcp6.
struct ListedSocket {
    unsigned long local_port = 0;
    unsigned long remote_port = 0;
    unsigned state = 0;          // 0x02 SYN-SENT, 0x0A LISTEN, ...
    unsigned long rx_queue = 0;  // for a listener: connections not accepted yet
};

constexpr unsigned SYN_SENT = 0x02;
constexpr unsigned LISTEN = 0x0A;

// The table writes an end point as hexadecimal address, colon, hexadecimal port: for a text ending
// in ":232A" the result is 0x232A = 9002. Without a colon the result is 0.
unsigned long port_of(const char* address) {
    const char* colon = std::strrchr(address, ':');
    return colon ? std::strtoul(colon + 1, nullptr, 16) : 0;
}

// Every TCP socket of this network namespace.
std::vector<ListedSocket> listed_sockets() {
    std::vector<ListedSocket> sockets;
    // Both tables are needed: a socket of the IPv6 family stands in tcp6 even when it carries IPv4
    // traffic. A table that cannot be opened yields no lines and so adds nothing.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            char local[64] = {}, remote[64] = {};
            ListedSocket entry;
            unsigned long tx_queue = 0;
            // The slot number is skipped by %*s and does not count, so a complete line gives
            // exactly 5 conversions. The width 63 leaves room for the terminating zero in each
            // 64-byte buffer.
            if (std::sscanf(line.c_str(), "%*s %63s %63s %x %lx:%lx", local, remote, &entry.state, &tx_queue,
                            &entry.rx_queue) != 5)
                continue;
            entry.local_port = port_of(local);
            entry.remote_port = port_of(remote);
            sockets.push_back(entry);
        }
    }
    return sockets;
}

}  // namespace

bool wait_for_connect_in_handshake(std::uint16_t port, std::chrono::milliseconds bound) {
    return qor_test::eventually(
        [port] {
            // Only the port is compared, not the address, so a connect to the same port on another
            // host would match too.
            for (const ListedSocket& entry : listed_sockets())
                if (entry.state == SYN_SENT && entry.remote_port == port) return true;
            return false;
        },
        bound, 5ms);
}

bool wait_until_accepted(std::uint16_t port, std::chrono::milliseconds bound) {
    return qor_test::eventually(
        [port] {
            // The first listener found on the port decides. With no listener there the answer is
            // false, so a port that is not open yet does not pass for an empty queue.
            for (const ListedSocket& entry : listed_sockets())
                if (entry.state == LISTEN && entry.local_port == port) return entry.rx_queue == 0;
            return false;
        },
        bound, 5ms);
}

bool wait_until_peer_took_everything(int fd, std::chrono::milliseconds bound) {
    sockaddr_storage own{}, peer{};
    socklen_t own_length = sizeof own, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
        return false;
    // Gives the port in host order, as the parsed table entries hold it, so that the two can be
    // compared.
    const auto port_of_address = [](const sockaddr_storage& address) -> unsigned long {
        return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    };
    const unsigned long own_port = port_of_address(own);
    const unsigned long peer_port = port_of_address(peer);
    return qor_test::eventually(
        [&] {
            int unacknowledged = 0;
            // The order matters: bytes still under way would leave the peer's receive queue empty
            // too. Once nothing is unacknowledged, everything sent has reached that queue, and an
            // empty queue then means it was read.
            if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
            for (const ListedSocket& entry : listed_sockets())
                if (entry.local_port == peer_port && entry.remote_port == own_port) return entry.rx_queue == 0;
            return false;
        },
        bound, 5ms);
}

int connect_from(const std::string& source, const std::string& target, std::uint16_t port,
                 std::chrono::milliseconds window) {
    sockaddr_storage from{}, to{};
    socklen_t from_length = 0, to_length = 0;
    // Port 0 for the source lets the kernel pick a free one. Text that is no address fails at
    // once, without using up the window.
    if (!fill_address(source, 0, from, from_length) || !fill_address(target, port, to, to_length)) return -1;
    const auto deadline = Clock::now() + window;
    // The body runs before the deadline is looked at, so even a window of zero gets one attempt.
    // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
    // another.
    do {
        const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&to), to_length) == 0) {
            return fd;
        }
        close(fd);
        // Refused: the library is not listening yet. The terminal's own way:
        // it tries again, a moment later.
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return -1;
}

bool send_text(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partly sent text counts as failure.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool wait_for_peer_close(int fd, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to wait on.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        // Data that arrives is read and dropped; 0 is an orderly close and a negative result an
        // error such as a reset, and both count as closed.
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

Chatter::Chatter(int fd, std::string piece, std::chrono::milliseconds interval)
    : fd(fd), thread([this, fd, piece = std::move(piece), interval] {
          // The pause between pieces is the chattering peer itself.
          while (!stopped && send_text(fd, piece)) std::this_thread::sleep_for(interval);
      }) {}

Chatter::~Chatter() {
    // Set before the shutdown, so the loop ends at its next check. A thread in its pause finishes
    // that pause first, so the join can take up to one interval.
    stopped = true;
    // A send blocked on a peer that reads no more returns now.
    shutdown(fd, SHUT_RDWR);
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
    // With a backlog of 0 Linux still lets one finished connection wait, which is the place the
    // filler takes.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 0) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:9002");
    }
    // The kernel completes this handshake by itself, so the connect returns although nothing calls
    // accept.
    filler = connect_from("127.0.0.1", "127.0.0.1", 9002, 1s);
    if (filler < 0) throw std::runtime_error("cannot fill the accept queue");
}

StalledRequestPort::~StalledRequestPort() {
    if (filler >= 0) close(filler);
    if (listener >= 0) close(listener);
}

std::string StalledRequestPort::drain_and_read(std::chrono::milliseconds bound) {
    // The whole bound is used even when data has come early, because further connections may still
    // arrive.
    const auto deadline = Clock::now() + bound;
    std::vector<int> connections;
    std::string bytes;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // Rebuilt each round with the listener at index 0, so entry i belongs to connections[i -
        // 1].
        std::vector<pollfd> entries{{listener, POLLIN, 0}};
        for (const int fd : connections) entries.push_back({fd, POLLIN, 0});
        if (poll(entries.data(), entries.size(), static_cast<int>(left.count())) <= 0) continue;
        if ((entries[0].revents & POLLIN) != 0) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections.push_back(fd);
        }
        // Runs over the polled entries, not the connections: one accepted just above has no entry
        // until the next round.
        for (std::size_t i = 1; i < entries.size(); ++i) {
            // Any event leads to a read, hang-ups and errors included, so that a closed connection
            // is noticed and dropped.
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
    // User and system time are added in microseconds before the division, so their fractions are
    // not lost: 1600 and 1700 give 3 ms, where rounding each first would give 2.
    const auto micros = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
    return std::chrono::milliseconds((micros(usage.ru_utime) + micros(usage.ru_stime)) / 1000);
}

}  // namespace ip_test
