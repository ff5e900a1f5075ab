#pragma once
// Runs a program as a child process, as a shell would, and collects what it
// wrote and how it ended.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tools_test {

struct RunResult {
    int exit_status = -1;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
    std::string stdin_text;
    std::vector<std::string> unset_env;  // variables removed from the child's environment
    std::vector<std::string> set_env;    // "NAME=value" added to it
    bool stderr_on_terminal = false;     // standard error is a pseudo-terminal
    // Called with the child's pid while it runs (from the calling thread,
    // between reads), until it returns true; e.g. to send a signal.
    std::function<bool(int pid)> while_running;
    std::chrono::milliseconds limit{60000};  // then the child is killed
};

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tools_test
