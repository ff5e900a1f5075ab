#pragma once
// Helpers for the IP tests: an in-process terminal simulator, a hand-driven
// reply connection, recorded lines, and the process's CPU time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal_simulator.h"

namespace ip_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines recorded from any thread.
class Lines {
public:
    void add(std::string line);
    std::vector<std::string> all() const;
    std::size_t count_starting_with(const std::string& prefix) const;
    bool contains(const std::string& line) const;
    // Waits until a line starting with the prefix has been added, at most `bound`.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds bound) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable added;
    std::vector<std::string> lines;
};

// The simulator serving on a thread of its own until destroyed.
class RunningSimulator {
public:
    explicit RunningSimulator(qor_sim::Options options);
    ~RunningSimulator();
    qor_sim::TerminalSimulator& get() { return simulator; }
    // Every frame received so far, in order.
    std::vector<std::string> frames() const;
    std::string log_text() const;

private:
    std::ostringstream log;
    qor_sim::TerminalSimulator simulator;
    std::thread thread;
};

qor_sim::Options simulator_options(const std::string& listen, const std::string& key, qor_sim::Mode mode);

// A TCP connection to target:port made from the source address (bound
// first), retrying while refused for at most `window` (the library listens
// only once the wait has begun). -1 when it never connected.
int connect_from(const std::string& source, const std::string& target, std::uint16_t port,
                 std::chrono::milliseconds window);
bool send_text(int fd, const std::string& text);
// Waits until the peer closes or resets the connection, at most `bound`.
// True when it did.
bool wait_for_peer_close(int fd, std::chrono::milliseconds bound);

// A listener on a fixed port that holds the port and accepts nothing.
class PortHolder {
public:
    PortHolder(int family, std::uint16_t port);
    ~PortHolder();
    bool ok() const { return fd >= 0; }

private:
    int fd = -1;
};

// The terminal's request port on 127.0.0.1:9002 with a full accept queue:
// one filler connection takes its only place, so the handshake of any
// further connect hangs (its SYN is dropped and retried) until the queue is
// drained.
class StalledRequestPort {
public:
    StalledRequestPort();  // throws std::runtime_error
    ~StalledRequestPort();
    StalledRequestPort(const StalledRequestPort&) = delete;
    StalledRequestPort& operator=(const StalledRequestPort&) = delete;

    // Accepts every connection that arrives within `bound` and returns all
    // bytes read from them (the filler sends none).
    std::string drain_and_read(std::chrono::milliseconds bound);

private:
    int listener = -1;
    int filler = -1;
};

// A duration in whole milliseconds, for readable failure messages.
template <typename Duration>
long long ms(Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// User plus system CPU time of the whole process.
std::chrono::milliseconds process_cpu_time();

// A fresh directory, removed with its contents afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }

private:
    std::string dir;
};

// "@" + upper-case MD5 hex of body+key + body.
std::string signed_text(const std::string& body, const std::string& key);

}  // namespace ip_test
