/*
 * Starts the simulator's core, runs it on a thread of its own and stops it on destruction.
 */
#include "simulator_thread.h"

#include <stdexcept>

namespace qor_test {

qor_sim::Options simulator_options(const std::string& listen, const std::string& key, qor_sim::Mode mode) {
    qor_sim::Options options;
    options.listen_address = listen;
    options.key = key;
    options.mode = mode;
    return options;
}

SimulatorThread::SimulatorThread(qor_sim::Options options) : core(std::move(options), log) {
    std::string error;
    // A failed start throws before the thread is made, so there is nothing to join.
    if (!core.start(error)) throw std::runtime_error("terminal simulator: " + error);
    thread = std::thread([this] { core.run(); });
}

SimulatorThread::~SimulatorThread() {
    // The stop comes first, since the join waits until run() has returned.
    core.stop();
    thread.join();
}

std::vector<std::string> SimulatorThread::frames() const {
    std::vector<std::string> out;
    for (const auto& exchange : core.exchanges()) out.push_back(exchange.frame);
    return out;
}

std::string SimulatorThread::log_text() const { return log.str(); }

}  // namespace qor_test
