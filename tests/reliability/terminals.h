#pragma once
// The terminals the reliability tests talk to over real loopback sockets:
// the project's terminal simulator as its own program (in-process, on a
// thread: simulator_thread.h), and a hand-driven terminal for the faults the
// simulator has no mode for (hanging up in the middle of a reply, a reply of
// megabytes).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simulator_thread.h"

namespace reliability {

using namespace std::chrono_literals;

// Another process: the qor-terminal-simulator program, started with the
// given arguments; ready once it has printed its "listening on" line. The
// process is ended (SIGTERM) and reaped when the object goes away.
class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started or does
    // not print `ready_prefix` within `bound`.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& ready_prefix, std::chrono::milliseconds bound = 10s);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    void end();

    pid_t pid = -1;
    int output = -1;  // read end of the child's standard output
};

// The path of the simulator program, or "" when it is not built.
std::string simulator_program();

// A terminal whose every step the test writes: the script runs on the
// terminal's own thread and may take requests on port 9002 of `listen`,
// connect back to the sender's port 9005 and write, hang up or hold on.
class HandTerminal {
public:
    // `backlog` is the request port's listen backlog (the queue hold_requests fills).
    explicit HandTerminal(const std::string& listen = "127.0.0.1", int backlog = 4);  // throws std::runtime_error
    ~HandTerminal();  // joins the script
    HandTerminal(const HandTerminal&) = delete;
    HandTerminal& operator=(const HandTerminal&) = delete;

    void play(std::function<void(HandTerminal&)> script);
    void join();

    // The next request frame, read until the sender closed; "" when none
    // came within `bound`.
    std::string take_request(std::chrono::milliseconds bound = 10s);
    // Whether a request connection is queued, waiting at most `bound`.
    bool request_waiting(std::chrono::milliseconds bound);
    // A connection to the last sender's port 9005, retried while refused
    // (the library may have stopped listening); -1 after `window`.
    int connect_reply(std::chrono::milliseconds window = 10s);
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
    std::string sender;  // address text of the last request's sender
    std::thread script_thread;
};

}  // namespace reliability
