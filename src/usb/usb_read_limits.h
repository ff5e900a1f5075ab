#pragma once
// The bounds of reading the terminal's line, shared by the drain before a
// request and the reply read after it.

#include <chrono>
#include <cstddef>

namespace qor_pos_usb {

// Bytes asked for by one read of the port (the drain and the reply read).
constexpr std::size_t read_chunk_bytes = 3072;

// A reply ends at the latest this long after its first byte, and is cut
// past this many bytes: no terminal holds a wait or the memory without end.
constexpr std::chrono::milliseconds reply_time_bound{30000};
constexpr std::size_t reply_size_bound = 1048576;

}  // namespace qor_pos_usb
