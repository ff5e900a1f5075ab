#pragma once
// A payment terminal on loopback, real sockets: it takes one request on TCP
// port 9002 of 127.0.0.1, reads it until the sender closes, and answers (or
// not) by connecting back to port 9005 of 127.0.0.1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tools_test {

class FakeTerminal {
public:
    // `reply`: the exact bytes sent back; empty means stay silent.
    explicit FakeTerminal(std::string reply);
    ~FakeTerminal();
    FakeTerminal(const FakeTerminal&) = delete;
    FakeTerminal& operator=(const FakeTerminal&) = delete;

    // The request frame as received, once the sender has closed; empty
    // when none arrived within `limit`.
    std::string received(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void run();
    bool connect_back_and_send();

    const std::string reply_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool have_request_ = false;
    std::string request_;
    std::thread thread_;
};

// True once something listens on TCP port `port` in this network namespace
// (read from /proc/net/tcp and tcp6, so the check connects to nothing).
bool is_listening(int port);

}  // namespace tools_test
