#pragma once
// The host tests' payment terminal: the tests' hand terminal (hand_terminal.h)
// on 127.0.0.1, answering one request on TCP port 9002 by connecting back to
// port 9005 (or not).

#include <chrono>
#include <string>
#include <utility>

#include "hand_terminal.h"
#include "listening_port.h"

namespace tools_test {

class FakeTerminal {
public:
    // `reply`: the exact bytes sent back; empty means stay silent.
    explicit FakeTerminal(std::string reply) { terminal.answer_next(std::move(reply)); }

    // The request frame as received, once the sender has closed; empty
    // when none arrived within `limit`.
    std::string received(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return terminal.answered_request(limit);
    }

private:
    qor_test::HandTerminal terminal;
};

}  // namespace tools_test
