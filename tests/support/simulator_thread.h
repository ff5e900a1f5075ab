#pragma once
// The terminal simulator's core serving on a thread of this process until
// destroyed (POSIX builds: the simulator is not built for Windows).

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal_simulator.h"

namespace qor_test {

// Options for a terminal on `listen` with `key` answering in `mode`.
qor_sim::Options simulator_options(const std::string& listen, const std::string& key, qor_sim::Mode mode);

class SimulatorThread {
public:
    explicit SimulatorThread(qor_sim::Options options);  // throws std::runtime_error
    ~SimulatorThread();
    SimulatorThread(const SimulatorThread&) = delete;
    SimulatorThread& operator=(const SimulatorThread&) = delete;

    qor_sim::TerminalSimulator& simulator() { return core; }
    // Every frame received so far, in order.
    std::vector<std::string> frames() const;
    std::string log_text() const;

private:
    std::ostringstream log;
    qor_sim::TerminalSimulator core;
    std::thread thread;
};

}  // namespace qor_test
