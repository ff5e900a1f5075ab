#pragma once
// A terminal on loopback that answers at once: it listens on 127.0.0.1:9002,
// reads each request until the sender closes, and then, by its mode, connects
// back to 127.0.0.1:9005 with a reply, or does something less helpful. Its
// steady state allocates nothing and starts no thread, so that it adds
// nothing to the library's counted cost. That is why the IP benches keep it
// rather than the tests' hand terminal (tests/support/hand_terminal.h), which
// builds a string per request and starts a thread per script.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qor_bench {

enum class TerminalMode {
    answer,          // connect back, write the reply, close
    silent,          // never connect back
    connect_silent,  // connect back and hold the connection, sending nothing
    connect_close,   // connect back and close at once, sending nothing
};

class InstantTerminal {
public:
    // Throws std::runtime_error when port 9002 cannot be had.
    explicit InstantTerminal(TerminalMode mode, std::string reply = {});
    ~InstantTerminal();
    InstantTerminal(const InstantTerminal&) = delete;
    InstantTerminal& operator=(const InstantTerminal&) = delete;

    // Requests read so far, and reply connections made (held ones included).
    std::uint64_t requests() const { return requests_read.load(); }
    std::uint64_t connections() const { return connections_made.load(); }
    // Connects to 9005 refused because the library was not listening yet.
    std::uint64_t refused_connects() const { return refused.load(); }
    std::uint64_t failures() const { return failed.load(); }

    // Until requests() (or connections()) reaches count, at most for bound.
    bool wait_for_requests(std::uint64_t count, std::chrono::milliseconds bound);
    bool wait_for_connections(std::uint64_t count, std::chrono::milliseconds bound);

private:
    void run();
    bool read_request(int fd);
    int connect_back();
    void hold_until_closed(int fd);
    bool stopping() const;

    const TerminalMode mode;
    const std::string reply;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::atomic<std::uint64_t> requests_read{0};
    std::atomic<std::uint64_t> connections_made{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> failed{0};
    std::mutex mutex;
    std::condition_variable progressed;
    std::thread thread;
};

}  // namespace qor_bench
