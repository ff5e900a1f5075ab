#pragma once
// A payment terminal stand-in on TCP/IP: accepts request connections on port
// 9002, reads each frame until the sender closes, checks its signature, and
// answers as its mode says on a connection of its own to the sender's port
// 9005. Each answer runs on a thread of its own, so that the terminal takes
// the next request while an earlier answer still waits (a late one, a pause,
// a connection kept open), as a real terminal does. Used by the
// qor-terminal-simulator program and, in-process, by tests.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "request_record.h"
#include "simulator_messages.h"
#include "simulator_options.h"

namespace qor_sim {

class TerminalSimulator {
public:
    TerminalSimulator(Options options, std::ostream& log);
    ~TerminalSimulator();
    TerminalSimulator(const TerminalSimulator&) = delete;
    TerminalSimulator& operator=(const TerminalSimulator&) = delete;

    // Binds and listens on the listen address, port 9002, and opens the
    // record file when there is one. False with a reason.
    bool start(std::string& error);
    // Serves one request after another until stop(), or after the first with
    // --once; returns once every answer under way has ended. Call after a
    // successful start().
    void run();
    // Ends run() and every wait inside it, from any thread.
    void stop();

    // Chooses the mode of each request (its number, 1 for the first, and the
    // request as checked) instead of the options' modes, for instance to mix
    // modes at random in a soak. From any thread; it chooses from the next
    // request on, and is called on run()'s thread.
    using ModeChooser = std::function<Mode(std::size_t number, const CheckedRequest& request)>;
    void choose_modes_with(ModeChooser chooser);

    std::vector<Exchange> exchanges() const;
    // Waits until `count` exchanges have finished, at most `bound`.
    bool wait_for_finished(std::size_t count, std::chrono::milliseconds bound) const;
    // Waits until the exchanges satisfy the condition, at most `bound`.
    bool wait_for(const std::function<bool(const std::vector<Exchange>&)>& condition,
                  std::chrono::milliseconds bound) const;

private:
    void serve_requests();
    void serve(int connection, const sockaddr_storage& peer);
    bool read_frame(int connection, std::string& frame);
    // On the answer's own thread: waits, connects back, delivers, records.
    void answer(Exchange exchange, std::size_t index, sockaddr_storage peer);
    const char* answer_again(const sockaddr_storage& peer, Exchange& exchange, std::size_t index);
    // A connection to the till's reply port, or -1. `as_late`: tried
    // --connect-retries more times --retry-gap-ms apart; otherwise every
    // 50 ms within the connect window.
    int connect_reply(const sockaddr_storage& peer, Exchange& exchange, std::size_t index, bool as_late);
    // Writes the reply as the mode says; returns the outcome.
    const char* deliver(int connection, Exchange& exchange);
    // Writes the reply in those pieces: replied, failed or stopped.
    const char* write_reply(int connection, const Exchange& exchange, const Pieces& pieces) const;
    // Keeps the connection open until the till closes it ("till"), or the
    // limit or stop() ("terminal").
    const char* hold_open(int connection, int limit_ms) const;
    // Sleeps, returning false early when stopped.
    bool pause(int milliseconds) const;
    void update(const Exchange& exchange, std::size_t index);
    void finish(Exchange& exchange, std::size_t index);
    void say(const std::string& line) const;

    const Options options;
    std::ostream& log;
    mutable std::mutex log_mutex;
    int listen_fd = -1;
    int wake_fd = -1;
    sockaddr_storage own_address{};  // the listening address: answers come from it
    std::atomic<bool> stopping{false};
    std::unique_ptr<RecordFile> record_file;

    mutable std::mutex mutex;  // guards the two below
    mutable std::condition_variable changed;
    std::vector<Exchange> history;
    ModeChooser choose_mode;
    // The answers under way, on run()'s thread only; last, so that they end
    // before anything they use goes.
    std::list<std::future<void>> answers;
};

}  // namespace qor_sim
