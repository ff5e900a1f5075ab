#pragma once
// Helpers for the IP tests: a hand-driven reply connection, ports held or
// stalled, and the process's CPU time; the shared ones come from tests/support.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.h"
#include "signing.h"
#include "simulator_thread.h"
#include "temp_dir.h"
#include "wide_text.h"

namespace ip_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qor_test::LineRecorder;
using qor_test::narrow;
using qor_test::sign;
using qor_test::simulator_options;
using qor_test::SimulatorThread;
using qor_test::TempDir;
using qor_test::wide;

// A TCP connection to target:port made from the source address (bound
// first), retrying while refused for at most `window` (the library listens
// only once the wait has begun). -1 when it never connected.
int connect_from(const std::string& source, const std::string& target, std::uint16_t port,
                 std::chrono::milliseconds window);
bool send_text(int fd, const std::string& text);
// Waits until the peer closes or resets the connection, at most `bound`.
// True when it did.
bool wait_for_peer_close(int fd, std::chrono::milliseconds bound);

// Sends `piece` on the connection every `interval` from a thread of its own,
// until the peer closes the connection or the chatter is destroyed, which
// shuts the connection down (the caller still closes it).
class Chatter {
public:
    Chatter(int fd, std::string piece, std::chrono::milliseconds interval);
    ~Chatter();
    Chatter(const Chatter&) = delete;
    Chatter& operator=(const Chatter&) = delete;

private:
    int fd;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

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

// Waits until a connect to `port` on this host is in its handshake (a socket
// in SYN-SENT towards the port, as the kernel lists them), at most `bound`.
bool wait_for_connect_in_handshake(std::uint16_t port, std::chrono::milliseconds bound);
// Waits until the listener on `port` has taken every connection off its
// queue (the kernel lists none waiting), at most `bound`. Called after a
// connect to the port has returned: true once the library has accepted it.
bool wait_until_accepted(std::uint16_t port, std::chrono::milliseconds bound);
// Waits until the peer of the connection has read everything sent on it: no
// byte is unacknowledged and none waits in the peer's receive queue (the
// peer is on this host), at most `bound`.
bool wait_until_peer_took_everything(int fd, std::chrono::milliseconds bound);

// A duration in whole milliseconds, for readable failure messages.
template <typename Duration>
long long ms(Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// User plus system CPU time of the whole process.
std::chrono::milliseconds process_cpu_time();

}  // namespace ip_test
