#pragma once
// The terminals the reliability tests talk to over real loopback sockets:
// the project's terminal simulator as its own program (in-process, on a
// thread: simulator_thread.h), and the hand-driven terminal of the tests
// (hand_terminal.h) for the faults the simulator has no mode for.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hand_terminal.h"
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
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const std::string& ready_prefix,
                 std::chrono::milliseconds bound = 10s);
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

// The one scriptable terminal of the tests (tests/support), under the
// reliability tests' name.
using qor_test::HandTerminal;

}  // namespace reliability
