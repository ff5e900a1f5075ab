#pragma once
// The IP terminal of the reference soak, over real loopback sockets: it takes
// each request on port 9002 and answers it on a thread of its own, as the
// plan says, while it already takes the next request, so that late answers,
// second copies and connect-back retries meet the host's next sale at any
// moment. Every copy it writes goes into the ledger with what became of it.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_terminal.h"
#include "sale_ledger.h"

namespace reliability {

class IpAnsweringTerminal {
public:
    // Listens on 127.0.0.1:9002; throws std::runtime_error when it cannot.
    IpAnsweringTerminal(std::vector<SalePlan> plan, std::string key, std::string wrong_key, Steps& steps,
                        TerminalLedger& ledger);
    ~IpAnsweringTerminal();  // stop()
    IpAnsweringTerminal(const IpAnsweringTerminal&) = delete;
    IpAnsweringTerminal& operator=(const IpAnsweringTerminal&) = delete;

    // Stops taking requests and joins every answer, the late ones included.
    void stop();

private:
    void take_requests();
    void answer(long ref);
    // Connects to the reply port, retrying while refused for `window_ms`,
    // writes the frame (in two parts `pause_ms` apart when asked), waits for
    // the library to close its end and notes the copy.
    void deliver(long ref, const std::string& body, bool valid, int window_ms, int pause_ms);
    int connect_back(int window_ms, int& refused);

    const std::vector<SalePlan> plan;
    const std::string key;
    const std::string wrong_key;
    Steps& steps;
    TerminalLedger& ledger;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread taker;
    std::mutex answers_mutex;  // guards answers
    std::vector<std::thread> answers;
};

}  // namespace reliability
