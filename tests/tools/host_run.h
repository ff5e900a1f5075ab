#pragma once
// Runs the built qor_host with the given arguments. The library is the one of
// the build tree (found by the tool itself), whatever the caller's environment.

#include <string>
#include <vector>

#include "subprocess.h"

namespace tools_test {

inline RunResult run_host(std::vector<std::string> arguments, RunOptions options = {}) {
    arguments.insert(arguments.begin(), QOR_HOST_PATH);
    options.unset_env.push_back("QOR_POS_SDK_LIBRARY");
    return run_program(arguments, options);
}

}  // namespace tools_test
