#pragma once
// Draining what the terminal sent before the request, from the job's port.

#include <chrono>
#include <functional>
#include <string>

namespace qor_pos_usb {

// Longest a drain goes on reading: a terminal that keeps sending status
// lines must not hold a send (and the connector) for as long as it chatters.
constexpr std::chrono::milliseconds drain_bound{2000};

enum class DrainEnd {
    quiet,        // a whole read window passed with nothing (or there is no port)
    bound,        // stopped by drain_bound while bytes kept coming
    stopped,      // stop() asked for it
    read_failed,  // the port failed; no failure of the send
};

// Reads and discards what is waiting on the port, one read window at a time,
// until a window passes with nothing, `bound` has passed, or stop() (asked
// after every window) is true. No window starts after `bound`. What it reads
// is appended to `taken` (when given), up to the reply size cap.
DrainEnd drain_stale_input(std::chrono::milliseconds bound, const std::function<bool()>& stop,
                           std::string* taken = nullptr);

}  // namespace qor_pos_usb

// The drain of a send: bounded by drain_bound, ended by a cancel of the send.
void read_left_over_data_to_clear_buffer();
