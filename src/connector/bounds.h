#pragma once
// The bounds on one transaction, the same for both transports: no terminal
// holds a send, a wait or the library's memory without end. Writing the
// request is bounded in time; a reply is cut past a size and at the latest a
// fixed time after its first byte. The two time bounds are settable.

#include <chrono>
#include <cstddef>
#include <string>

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

namespace qor_pos_reply {

// A reply longer than this is cut and taken for a failed check.
constexpr std::size_t REPLY_SIZE_CAP = 1048576;

// The longest a reply may run from its first byte, unless changed below.
constexpr std::chrono::milliseconds REPLY_TIME_CAP_DEFAULT{30000};

// The time cap in force. Process-wide and safe to read from any thread.
std::chrono::milliseconds reply_time_cap();

// Replaces the time cap and returns the one it replaces, as set_write_bound
// does.
std::chrono::milliseconds set_reply_time_cap(std::chrono::milliseconds cap);

// The log lines of a reply cut by the caps: "Reply cut at 1048576 bytes."
// and "Reply cut after 30000 ms." (with the cap in force).
std::string size_cut_line();
std::string time_cut_line();

// A cancel lets a reply that has begun come to its end, for at most this
// long after the cancel: one still coming then that does not pass the check
// is cut, logged with CANCEL_CUT_LINE, and the terminal may have acted on the
// request (its outcome is unknown).
constexpr std::chrono::milliseconds CANCEL_REPLY_BOUND{1400};
constexpr const char* CANCEL_CUT_LINE = "Reply cut by a cancel.";

}  // namespace qor_pos_reply
