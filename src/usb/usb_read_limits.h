#pragma once
// The bounds of reading the terminal's line, shared by the drain before a
// request and the reply read after it. The caps on one reply are those of
// both transports (connector/bounds.h).

#include <chrono>
#include <cstddef>

#include "connector/bounds.h"

namespace qor_pos_usb {

// One read of the port watches the line this long from its start.
constexpr std::chrono::milliseconds read_window{300};
// Once bytes have come, a read ends when the line pauses this long: the
// window that ends a reply is then a whole quiet one after its last byte,
// not the rest of the window its bytes came in and another.
constexpr std::chrono::milliseconds read_gap{20};
// A write gives up after the write bound of both transports
// (connector/bounds.h).

// Bytes asked for by one read of the port (the drain and the reply read).
constexpr std::size_t read_chunk_bytes = 3072;

// A cancel lets a reply come to its end for qor_pos_reply::CANCEL_REPLY_BOUND;
// the read window under way then still ends. So a cancel is done within
// 1.7 s and its port closed.

}  // namespace qor_pos_usb
