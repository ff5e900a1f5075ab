#pragma once
// The USB terminal of the reference soak, on the far side of a
// pseudo-terminal (TerminalStandIn): it takes each request off the line and
// answers it as the plan says; second copies and late answers are written by
// a thread of their own, so they meet the host's next sale wherever it is
// (draining, waiting, between sales). Separate answers keep a silence between
// them longer than the library's read window, so that each is a frame of its
// own on the line. Every copy goes into the ledger.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_terminal.h"
#include "sale_ledger.h"
#include "terminal_stand_in.h"

namespace reliability {

class UsbAnsweringTerminal {
public:
    UsbAnsweringTerminal(std::vector<SalePlan> plan, std::string key, std::string wrong_key, Steps& steps,
                         TerminalLedger& ledger, qor_test::TerminalStandIn& line);
    ~UsbAnsweringTerminal();  // stop()
    UsbAnsweringTerminal(const UsbAnsweringTerminal&) = delete;
    UsbAnsweringTerminal& operator=(const UsbAnsweringTerminal&) = delete;

    void start();
    // Waits until every second copy and late answer asked for so far is written.
    bool await_copies_written(std::chrono::milliseconds bound);
    void stop();

private:
    struct Later {
        long ref;
        bool after_wait;  // a late answer: once the host's wait for it has returned
        int after_ms;
    };
    void take_requests(qor_test::TerminalStandIn& line);
    void write_later();
    // Writes one frame (in two halves `pause_ms` apart when asked) once the
    // line has been silent long enough since the last one.
    void write_copy(long ref, const std::string& body, bool valid, int pause_ms);

    const std::vector<SalePlan> plan;
    const std::string key;
    const std::string wrong_key;
    Steps& steps;
    TerminalLedger& ledger;
    qor_test::TerminalStandIn& line;

    std::mutex write_mutex;  // guards last_write; held while a frame is written
    std::chrono::steady_clock::time_point last_write{};

    std::mutex later_mutex;  // guards queue, busy and stopping
    std::condition_variable later_changed;
    std::deque<Later> queue;
    bool busy = false;
    bool stopping = false;
    std::thread later_thread;
};

}  // namespace reliability
