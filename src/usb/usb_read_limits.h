#pragma once
// The bounds of reading the terminal's line, shared by the drain before a
// request and the reply read after it. The caps on one reply are those of
// both transports (connector/reply_limits.h).

#include <cstddef>

#include "connector/reply_limits.h"

namespace qor_pos_usb {

// Bytes asked for by one read of the port (the drain and the reply read).
constexpr std::size_t read_chunk_bytes = 3072;

}  // namespace qor_pos_usb
