#pragma once
// The USB module: the table of supported adapters, choosing a port from the
// system's list, the fixed line settings, and the one open port of the
// process (`serial_port`), opened, drained and closed here.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "usb/serial_line.h"

namespace qor_pos_usb {

// Bytes asked for by one read of the port (the drain and the reply read).
constexpr std::size_t read_chunk_bytes = 3072;

// Longest a drain goes on reading: a terminal that keeps sending status
// lines must not hold a send (and the connector) for as long as it chatters.
constexpr std::chrono::milliseconds drain_bound{2000};

// A reply ends at the latest this long after its first byte, and is cut
// past this many bytes: no terminal holds a wait or the memory without end.
constexpr std::chrono::milliseconds reply_time_bound{30000};
constexpr std::size_t reply_size_bound = 1048576;

// Five adapters, each as the Unix listing reports it followed by the
// upper-case form of Windows' listing.
extern const std::array<std::string, 10> supported_device_ids;

// Which form of each pair this platform's listing reports (0 Unix, 1
// Windows): the one matched. Defined in the platform's serial line file.
extern const std::size_t listed_id_form;

// True when the hardware id holds one of the matched forms, case-sensitively.
bool is_supported_device(PortRecord info);

// Copies the first listed port that matches into info: the port whose device
// path equals name, or, for an empty name, the first supported adapter.
// Without a match info stays as given. Listing failures propagate.
void get_serial_port_info(std::string name, PortRecord& info);

// One line per listed port on standard output: path, hardware id, description.
void print_all_ports_info();

// Closes a port left from an earlier send, then creates a line object, makes
// serial_port refer to it and opens it on device_path (line settings, RTS
// raised, DTR left alone; configure_serial_port on Unix). Throws on any
// failure; serial_port then still refers to the object, for close_serial_port.
void open_serial_port(const std::string& device_path);

// The port in use, shared so that a thread using it keeps it alive; null when
// there is none.
std::shared_ptr<SerialLine> current_serial_port();

// Flushes, closes and destroys the port (if any); serial_port is none after.
void close_serial_port();

}  // namespace qor_pos_usb

namespace qor_pos_usb {

enum class DrainEnd {
    quiet,        // a whole read window passed with nothing (or there is no port)
    bound,        // stopped by drain_bound while bytes kept coming
    stopped,      // stop() asked for it
    read_failed,  // the port failed; no failure of the send
};

// Reads and discards what is waiting on the port, one read window at a time,
// until a window passes with nothing, `bound` has passed, or stop() (asked
// after every window) is true. No window starts after `bound`. What it reads
// is appended to `taken` (when given), up to reply_size_bound bytes.
DrainEnd drain_stale_input(std::chrono::milliseconds bound, const std::function<bool()>& stop,
                           std::string* taken = nullptr);

}  // namespace qor_pos_usb

// The drain of a send: bounded by drain_bound, ended by a cancel of the send.
void read_left_over_data_to_clear_buffer();
