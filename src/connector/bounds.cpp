#include "connector/reply_limits.h"

#include <algorithm>
#include <atomic>

namespace qor_pos_reply {

namespace {

// Read by the reading threads of both transports while a test may set it.
std::atomic<std::chrono::milliseconds::rep> time_cap_ms{REPLY_TIME_CAP_DEFAULT.count()};

}  // namespace

std::chrono::milliseconds reply_time_cap() { return std::chrono::milliseconds(time_cap_ms.load()); }

std::chrono::milliseconds set_reply_time_cap(std::chrono::milliseconds cap) {
    const auto kept = std::max<std::chrono::milliseconds::rep>(cap.count(), 0);
    return std::chrono::milliseconds(time_cap_ms.exchange(kept));
}

std::string size_cut_line() { return "Reply cut at " + std::to_string(REPLY_SIZE_CAP) + " bytes."; }

std::string time_cut_line() { return "Reply cut after " + std::to_string(reply_time_cap().count()) + " ms."; }

}  // namespace qor_pos_reply
