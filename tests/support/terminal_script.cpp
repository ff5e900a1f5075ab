// The scripts of the terminal doubles (hand_terminal.h, terminal_stand_in.h):
// each runs on the double's own thread and reports a failure to GoogleTest.
// Apart from the rest, so that programs without GoogleTest (the benches) link
// the doubles all the same.
#include <exception>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "hand_terminal.h"
#include "terminal_stand_in.h"

namespace qor_test {

namespace {

std::thread run_script(std::function<void()> script, const char* double_name) {
    return std::thread([script = std::move(script), double_name] {
        try {
            script();
        } catch (const std::exception& e) {
            ADD_FAILURE() << double_name << ": " << e.what();
        }
    });
}

}  // namespace

void HandTerminal::play(std::function<void(HandTerminal&)> script) {
    join();
    script_thread = run_script([this, script = std::move(script)] { script(*this); }, "hand terminal");
}

void TerminalStandIn::play(std::function<void(TerminalStandIn&)> script) {
    join();
    script_thread = run_script([this, script = std::move(script)] { script(*this); }, "terminal stand-in");
}

}  // namespace qor_test
