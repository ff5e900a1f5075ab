#pragma once
// What the USB fixtures share: the terminal stand-in behind a listed
// adapter, searching recorded lines, a terminal that answers the next
// request, and waiting for a read to start.

#include <termios.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "terminal_stand_in.h"
#include "usb/pos_usb_connector.h"
#include "usb_sandbox.h"

namespace usb_test {

// The terminal stand-in behind /dev/ttyUSB0, listed as a supported adapter.
inline void plug_in_as_adapter(UsbSandbox& sandbox, const TerminalStandIn& terminal) {
    sandbox.add_device_link("ttyUSB0", terminal.slave_path());
    sandbox.add_usb_device("ttyUSB0", "067b", "2303");
}

// The lines that start with prefix, with the prefix removed.
inline std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
    return found;
}

inline bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// The terminal answers the next request with these chunks, `gap` apart,
// after `delay`.
inline void answer_next_request(TerminalStandIn& terminal, std::vector<std::string> chunks,
                                std::chrono::milliseconds delay, std::chrono::milliseconds gap) {
    terminal.play([chunks = std::move(chunks), delay, gap](TerminalStandIn& t) {
        if (t.receive(std::chrono::milliseconds(5000)).empty()) return;
        std::this_thread::sleep_for(delay);  // a terminal that takes its time
        t.send_in_chunks(chunks, gap);
    });
}

// A terminal that keeps writing its status line every 200 ms, until `stop`
// is set, a request comes (kept in received()) or `limit` has passed.
inline void chatter_until_request(TerminalStandIn& terminal, const std::atomic<bool>& stop,
                                  std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!stop && std::chrono::steady_clock::now() < give_up) {
        terminal.send("TTM:CONNECTED\r\n");
        if (!terminal.receive(std::chrono::milliseconds(200), std::chrono::milliseconds(50)).empty()) return;
    }
}

// Gives the line a speed the library never sets, so that port_is_set_up()
// tells the next open of the port.
inline void forget_port_setup(const TerminalStandIn& terminal) {
    termios line{};
    if (tcgetattr(terminal.slave_descriptor(), &line) != 0) return;
    cfsetspeed(&line, B9600);
    tcsetattr(terminal.slave_descriptor(), TCSANOW, &line);
}

// Waits until the library has opened the port and set it up (the line runs at
// 115200 baud; a new pseudo-terminal starts at another speed), at most
// `limit`. A send drains the line next, for as long as a chattering terminal
// keeps it busy: a test that acts now acts during the drain.
inline bool wait_until_port_is_set_up(const TerminalStandIn& terminal, std::chrono::milliseconds limit) {
    return qor_test::eventually(
        [&terminal] {
            termios line{};
            return tcgetattr(terminal.slave_descriptor(), &line) == 0 && cfgetospeed(&line) == B115200;
        },
        limit);
}

// Waits until a read is running (at most `limit`): a flag nothing signals.
inline bool wait_until_usb_job_runs(std::chrono::milliseconds limit) {
    return qor_test::eventually([] { return qor::PosUsbConnector::is_job_still_running(); }, limit);
}

}  // namespace usb_test
