#pragma once
// A payment terminal stand-in on TCP/IP: accepts request connections on port
// 9002, reads each frame until the sender closes, checks its signature, and
// answers as its mode says on a connection of its own to the sender's port
// 9005. Used by the qor-terminal-simulator program and, in-process, by tests.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "simulator_options.h"

namespace qor_sim {

// One request and what the simulator did with it.
struct Exchange {
    std::string peer;            // the sender's address
    std::string frame;           // every byte received on the request connection
    bool signature_valid = false;
    std::string reply;           // what was (or was to be) written on the reply connection
    bool reply_connected = false;  // the sender's reply port was reached
    bool finished = false;         // the answer is over (written and closed, or given up)
};

class TerminalSimulator {
public:
    TerminalSimulator(Options options, std::ostream& log);
    ~TerminalSimulator();
    TerminalSimulator(const TerminalSimulator&) = delete;
    TerminalSimulator& operator=(const TerminalSimulator&) = delete;

    // Binds and listens on the listen address, port 9002. False with a reason.
    bool start(std::string& error);
    // Serves one request after another until stop(), or after the first with
    // --once. Call after a successful start().
    void run();
    // Ends run() and every wait inside it, from any thread.
    void stop();

    std::vector<Exchange> exchanges() const;
    // Waits until `count` exchanges have finished, at most `bound`.
    bool wait_for_finished(std::size_t count, std::chrono::milliseconds bound) const;
    // Waits until the exchanges satisfy the condition, at most `bound`.
    bool wait_for(const std::function<bool(const std::vector<Exchange>&)>& condition,
                  std::chrono::milliseconds bound) const;

private:
    void serve(int connection, const sockaddr_storage& peer);
    bool read_frame(int connection, std::string& frame);
    int connect_reply(const sockaddr_storage& peer);
    void answer(int connection, const std::string& reply, Exchange& exchange);
    // Sleeps, returning false early when stopped.
    bool pause(int milliseconds) const;
    void record(const Exchange& exchange, std::size_t index);
    void say(const std::string& line) const;

    const Options options;
    std::ostream& log;
    mutable std::mutex log_mutex;
    int listen_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Exchange> history;
};

}  // namespace qor_sim
