#include "hand_terminal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "deadline.h"

namespace qor_test {

namespace {

constexpr std::uint16_t REQUEST_PORT = 9002;
constexpr std::uint16_t REPLY_PORT = 9005;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The socket address of an IPv4 or IPv6 text with the port; false otherwise.
bool socket_address(const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    // Both pointers view the same zeroed storage. The length is set to the size of the family that
    // matched, as bind and connect expect: "::1" fails as IPv4 and is then taken as IPv6.
    out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        return true;
    }
    return false;
}

std::string host_of(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* host = address.ss_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
    // An empty result stands for an address that could not be written out; socket_address refuses
    // it later.
    return inet_ntop(address.ss_family, host, text, sizeof text) ? text : "";
}

// "host:port" of a socket address, to tell connections apart.
std::string end_of(const sockaddr_storage& address) {
    const std::uint16_t port = address.ss_family == AF_INET
                                   ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
    return host_of(address) + ":" + std::to_string(ntohs(port));
}

}  // namespace

HandTerminal::HandTerminal(const std::string& listen, int backlog, int receive_buffer) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!socket_address(listen, REQUEST_PORT, address, length)) throw std::runtime_error("bad address " + listen);
    listener = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    const int reuse = 1;
    // Lets a new terminal bind port 9002 while connections of an earlier one are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Accepted sockets take the listener's buffer size over.
    if (receive_buffer > 0) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // The parameter named listen hides the system call, hence the "::". The destructor does not
    // run for a constructor that throws, so the socket is closed here.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, backlog) != 0) {
        close(listener);
        fail("listen on " + listen + ":9002");
    }
}

HandTerminal::~HandTerminal() {
    // The script may still be using the listener, so it has to end before any descriptor is
    // closed.
    join();
    for (const int fd : fillers) close(fd);
    close(listener);
}

void HandTerminal::join() {
    if (script_thread.joinable()) script_thread.join();
}

void HandTerminal::answer_next(std::string reply) {
    // An earlier script has to finish first, or it could set the flag again after the reset below.
    join();
    {
        std::lock_guard<std::mutex> lock(answered_mutex);
        answered = false;
        answered_frame.clear();
    }
    // The reply is moved into the script, which goes on after this call has returned.
    play([reply = std::move(reply)](HandTerminal& terminal) {
        const std::string frame = terminal.take_request(30s);
        {
            std::lock_guard<std::mutex> lock(terminal.answered_mutex);
            // Set even when no request came in time, so a waiter wakes up and gets an empty frame.
            terminal.answered = true;
            terminal.answered_frame = frame;
        }
        terminal.answered_changed.notify_all();
        // An empty reply means that the request is taken and left unanswered.
        if (frame.empty() || reply.empty()) return;
        if (!terminal.reply(reply, 20s)) throw std::runtime_error("the reply could not be sent");
    });
}

std::string HandTerminal::answered_request(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(answered_mutex);
    // The flag covers a script that was done before this wait began. After a timeout the frame is
    // still the empty one that answer_next left.
    answered_changed.wait_for(lock, bound, [this] { return answered; });
    return answered_frame;
}

int HandTerminal::accept_request(std::chrono::milliseconds bound) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(bound.count())) <= 0) return -1;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int connection = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (connection >= 0) sender = host_of(peer);
    return connection;
}

std::string HandTerminal::take_request(std::chrono::milliseconds bound) {
    // One deadline covers accepting and reading: with 30 s in all and a connection after 10 s, 20
    // s remain for the bytes. The frame ends when the sender closes; at the deadline, whatever has
    // arrived is returned.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const int connection = accept_request(bound);
    if (connection < 0) return "";
    std::string frame;
    char buffer[4096];
    for (;;) {
        pollfd entry{connection, POLLIN, 0};
        if (poll(&entry, 1, remaining_ms(deadline)) <= 0) break;
        const ssize_t count = read(connection, buffer, sizeof buffer);
        if (count <= 0) break;
        frame.append(buffer, static_cast<std::size_t>(count));
    }
    close(connection);
    return frame;
}

bool HandTerminal::request_waiting(std::chrono::milliseconds bound) {
    // Only looks: the connection stays in the queue for a later accept_request.
    pollfd waiting{listener, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(bound.count())) > 0;
}

int HandTerminal::connect_reply(std::chrono::milliseconds window) {
    sockaddr_storage target;
    socklen_t length = 0;
    if (!socket_address(sender, REPLY_PORT, target, length)) return -1;
    const auto deadline = std::chrono::steady_clock::now() + window;
    // The other side may not be listening on its port yet, so the connect is repeated every 5 ms.
    // Each attempt takes a new socket, because one whose connect failed cannot be reused portably.
    // Even a window of 0 gives one attempt.
    for (;;) {
        const int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0) return fd;
        close(fd);
        if (remaining_ms(deadline) == 0) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

bool HandTerminal::reply(const std::string& bytes, std::chrono::milliseconds window) {
    const int fd = connect_reply(window);
    if (fd < 0) return false;
    const bool sent = send_all(fd, bytes);
    close(fd);
    return sent;
}

bool HandTerminal::send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would
        // end the whole test process. A send may take only part of the bytes, so the loop goes on
        // from there.
        const ssize_t count = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

void HandTerminal::reset(int fd) {
    // Lingering switched on with a time of 0 makes close send a reset instead of the normal end of
    // the connection.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
}

bool HandTerminal::wait_for_close(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char byte;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready <= 0) return false;
        const ssize_t count = read(fd, &byte, 1);
        // The end of the stream and a read error, such as a reset, both count as closed. Bytes
        // that arrive before that are dropped.
        if (count <= 0) return true;
    }
}

bool HandTerminal::hold_requests() {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A listening socket's TCP_INFO gives its accept queue: its length and
        // its limit. Past the limit, a SYN is dropped.
        tcp_info queue{};
        socklen_t size = sizeof queue;
        if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &queue, &size) != 0) return false;
        // The queue is full only once its length is above the limit, so it holds one more than the
        // backlog: with a backlog of 1, two fillers are needed.
        if (queue.tcpi_unacked > queue.tcpi_sacked) return true;
        // Another connect at this point could meet a queue that is already full and block while
        // its SYNs are dropped.
        if (queue.tcpi_unacked < fillers.size()) {
            // The last filler's handshake is not counted yet.
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (fillers.size() >= 64) return false;  // more than any backlog a test asks for
        const int fd = socket(own.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&own), length) != 0) {
            close(fd);
            return false;
        }
        fillers.push_back(fd);
    }
    return false;
}

bool HandTerminal::release_requests() {
    std::vector<std::string> filler_ends;
    for (const int fd : fillers) {
        // A filler's own address is what accept4 reports as the peer, so the two can be matched
        // below.
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
        filler_ends.push_back(end_of(own));
    }
    bool only_fillers = true;
    // The fillers came first: the queue is first in, first out.
    for (std::size_t i = 0; i < fillers.size(); ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        pollfd queued{listener, POLLIN, 0};
        const int taken = poll(&queued, 1, 1000) == 1
                              ? accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC)
                              : -1;
        if (taken < 0) {
            only_fillers = false;
            break;
        }
        // A connection that is not a filler stood among them in the queue. It is closed along with
        // them, and the false result tells the caller so.
        if (std::find(filler_ends.begin(), filler_ends.end(), end_of(peer)) == filler_ends.end()) only_fillers = false;
        close(taken);
    }
    for (const int fd : fillers) close(fd);
    // Cleared so that the destructor does not close the same descriptors again and a later
    // hold_requests counts from zero.
    fillers.clear();
    return only_fillers;
}

}  // namespace qor_test
