#pragma once
// The bound on writing one request to the terminal, the same for both
// transports: a terminal that stops reading ends the send with a write
// error instead of holding it without end.

#include <chrono>

namespace qor_pos_request {

// How long writing the request may take, unless changed below.
constexpr std::chrono::milliseconds WRITE_BOUND_DEFAULT{10000};

// The bound in force. Process-wide and safe to read from any thread.
std::chrono::milliseconds write_bound();

// Replaces the bound and returns the one it replaces. Only tests call it, so
// that a case crossing the bound need not wait out the real one; negative
// values count as zero.
std::chrono::milliseconds set_write_bound(std::chrono::milliseconds bound);

}  // namespace qor_pos_request
