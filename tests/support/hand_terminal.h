#pragma once
// The one scriptable IP terminal double, over real loopback sockets: the
// script a test writes runs on the terminal's own thread and may take
// requests on port 9002, connect back to the sender's port 9005 and write,
// hang up or hold on. For the faults the terminal simulator
// (simulator_thread.h) has no mode for: hanging up in the middle of a reply,
// a reply of megabytes, a late reply, a held-off sender.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor_test {

using namespace std::chrono_literals;

// A terminal whose every step the test writes: the script runs on the
// terminal's own thread and may take requests on port 9002 of `listen`,
// connect back to the sender's port 9005 and write, hang up or hold on.
class HandTerminal {
public:
    // `backlog` is the request port's listen backlog (the queue hold_requests
    // fills); `receive_buffer`, when not 0, the receive buffer of every request
    // connection (SO_RCVBUF), so that a large frame cannot go out in one send.
    explicit HandTerminal(const std::string& listen = "127.0.0.1", int backlog = 4,
                          int receive_buffer = 0);  // throws std::runtime_error
    ~HandTerminal();                                // joins the script
    HandTerminal(const HandTerminal&) = delete;
    HandTerminal& operator=(const HandTerminal&) = delete;

    void play(std::function<void(HandTerminal&)> script);
    void join();

    // The script of a terminal that answers one request: it takes the next
    // request and, unless `reply` is empty, connects back (retrying while
    // refused, up to 20 s) and writes `reply`; a failed reply fails the test.
    void answer_next(std::string reply);
    // The request answer_next took, once it has come; "" when none came
    // within `bound`.
    std::string answered_request(std::chrono::milliseconds bound = 30s);

    // The next request connection, for a script that reads it its own way
    // (the caller closes it); -1 when none came within `bound`.
    int accept_request(std::chrono::milliseconds bound = 10s);
    // The next request frame, read until the sender closed; "" when none
    // came within `bound`.
    std::string take_request(std::chrono::milliseconds bound = 10s);
    // Whether a request connection is queued, waiting at most `bound`.
    bool request_waiting(std::chrono::milliseconds bound);
    // A connection to the last sender's port 9005, retried while refused
    // (the library may have stopped listening); -1 after `window`.
    int connect_reply(std::chrono::milliseconds window = 10s);
    // Connects to the last sender's port 9005 as connect_reply does, writes
    // all of `bytes` and closes; false when either failed.
    bool reply(const std::string& bytes, std::chrono::milliseconds window = 10s);
    // Writes all of the bytes; false when the library has gone away.
    static bool send_all(int fd, const std::string& bytes);
    // Hangs up with a reset instead of an orderly close.
    static void reset(int fd);
    // Waits until the library closes its end, at most `bound`.
    static bool wait_for_close(int fd, std::chrono::milliseconds bound);

    // Holds off the next sender: fills the request port's accept queue with
    // connections of the terminal's own, so a sender's handshake hangs (its
    // SYN is dropped and sent again about a second later) and it cannot
    // write. False when the queue could not be filled.
    bool hold_requests();
    // Takes the fillers off the queue; the held sender gets through at its
    // next try. False when anything but a filler was queued.
    bool release_requests();

private:
    int listener = -1;
    std::vector<int> fillers;  // hold_requests' connections, client ends
    std::string sender;        // address text of the last request's sender
    std::thread script_thread;
    std::mutex answered_mutex;
    std::condition_variable answered_changed;
    bool answered = false;
    std::string answered_frame;
};

}  // namespace qor_test
