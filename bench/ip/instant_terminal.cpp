/*
 * Plays the terminal's side of each transaction on one background thread, taking connections one
 * at a time: accept, read the request to its end, then connect back or not, as the mode says. The
 * constructor opens the listener and the stop pipe before it starts the thread. The destructor
 * writes one byte to that pipe, which the thread's waits watch beside their socket, and joins
 * before closing anything. Callers follow progress through counters raised under the mutex and
 * announced on the condition variable.
 */
#include "ip/instant_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "ip/loopback.h"

namespace qor_bench {

// Returns a listening descriptor that the caller must close, or -1 with nothing left open.
int listen_on_loopback(int port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a new run bind the port while connections of an earlier one linger in TIME_WAIT.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

constexpr auto CONNECT_BACK_BOUND = std::chrono::seconds(2);
// Between refused connects: short, so the retry adds little to the figure,
// and a sleep, so the terminal does not take a core from the library.
constexpr long RETRY_PAUSE_NS = 50'000;

}  // namespace

InstantTerminal::InstantTerminal(TerminalMode terminal_mode, std::string reply_text)
    : mode(terminal_mode), reply(std::move(reply_text)) {
    listen_fd = listen_on_loopback(TERMINAL_PORT, 4);
    if (listen_fd < 0) throw std::runtime_error("the bench terminal cannot listen on 127.0.0.1:9002");
    // A constructor that throws gets no destructor call, so the listener has to be closed here by
    // hand.
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        ::close(listen_fd);
        throw std::runtime_error("the bench terminal has no stop pipe");
    }
    // Started last, because run() uses both descriptors at once.
    thread = std::thread([this] { run(); });
}

InstantTerminal::~InstantTerminal() {
    // Nobody reads this byte, so the pipe stays readable and nested loops see the stop one after
    // another.
    const char stop = 's';
    (void)!::write(stop_pipe[1], &stop, 1);
    thread.join();
    ::close(listen_fd);
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
}

// The count is a total since construction, not since this call: round 3 waits for 3. A count
// already reached returns true at once.
bool InstantTerminal::wait_for_requests(std::uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return progressed.wait_for(lock, bound, [&] { return requests_read.load() >= count; });
}

bool InstantTerminal::wait_for_connections(std::uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return progressed.wait_for(lock, bound, [&] { return connections_made.load() >= count; });
}

bool InstantTerminal::stopping() const {
    pollfd stop{stop_pipe[0], POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
}

void InstantTerminal::run() {
    for (;;) {
        pollfd watched[2] = {{stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
        if (watched[0].revents != 0) return;
        if (watched[1].revents == 0) continue;
        const int request = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (request < 0) continue;
        const bool complete = read_request(request);
        ::close(request);
        if (!complete) return;  // stopped while reading
        {
            // Raised under the mutex although atomic: otherwise a waiter could test the old count,
            // miss the notify and sleep on.
            std::lock_guard<std::mutex> lock(mutex);
            ++requests_read;
        }
        progressed.notify_all();
        if (mode == TerminalMode::silent) continue;

        const int back = connect_back();
        if (back < 0) {
            ++failed;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++connections_made;
        }
        progressed.notify_all();
        // The connect_close mode matches neither branch and goes straight to the close.
        if (mode == TerminalMode::answer) {
            std::size_t written = 0;
            // A write may take only part of the reply, so the loop goes on from the offset
            // reached.
            while (written < reply.size()) {
                const ssize_t n = ::write(back, reply.data() + written, reply.size() - written);
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
            if (written != reply.size()) ++failed;
        } else if (mode == TerminalMode::connect_silent) {
            hold_until_closed(back);
        }
        ::close(back);
    }
}

// Reads until the sender closes its end; false when stopped first.
bool InstantTerminal::read_request(int fd) {
    char buffer[4096];
    for (;;) {
        pollfd watched[2] = {{stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return false;
        if (watched[0].revents != 0) return false;
        if (watched[1].revents == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of stream and a hard read error both end the request; the bytes themselves are
        // discarded.
        if (n == 0 || (n < 0 && errno != EINTR)) return true;
    }
}

// The library listens only once its wait has begun: until then the connect
// is refused, and retried.
int InstantTerminal::connect_back() {
    const auto deadline = std::chrono::steady_clock::now() + CONNECT_BACK_BOUND;
    const sockaddr_in address = loopback(REPLY_PORT);
    // Bounded by the deadline: 2 s with pauses of 50 us allows at most about 40,000 tries.
    while (std::chrono::steady_clock::now() < deadline && !stopping()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error != ECONNREFUSED) return -1;
        ++refused;
        const timespec pause{0, RETRY_PAUSE_NS};
        ::nanosleep(&pause, nullptr);
    }
    return -1;
}

// Until the library closes the connection (or the terminal stops).
void InstantTerminal::hold_until_closed(int fd) {
    char buffer[256];
    for (;;) {
        pollfd watched[2] = {{stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
        if (watched[0].revents != 0) return;
        if (watched[1].revents == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

}  // namespace qor_bench
