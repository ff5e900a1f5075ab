#include "connector/bounds.h"

#include <algorithm>
#include <atomic>

namespace {

// A time bound that a test may replace while the library's threads read it.
class SettableBound {
public:
    explicit SettableBound(std::chrono::milliseconds initial) : bound_ms(initial.count()) {}

    std::chrono::milliseconds get() const { return std::chrono::milliseconds(bound_ms.load()); }

    // Negative values count as zero; returns the bound replaced.
    std::chrono::milliseconds replace(std::chrono::milliseconds bound) {
        const auto kept = std::max<std::chrono::milliseconds::rep>(bound.count(), 0);
        return std::chrono::milliseconds(bound_ms.exchange(kept));
    }

private:
    std::atomic<std::chrono::milliseconds::rep> bound_ms;
};

// Read by the sending threads of both transports.
SettableBound write_bound_in_force{qor_pos_request::WRITE_BOUND_DEFAULT};
// Read by the reading threads of both transports.
SettableBound reply_time_cap_in_force{qor_pos_reply::REPLY_TIME_CAP_DEFAULT};

}  // namespace

namespace qor_pos_request {

std::chrono::milliseconds write_bound() { return write_bound_in_force.get(); }

std::chrono::milliseconds set_write_bound(std::chrono::milliseconds bound) {
    return write_bound_in_force.replace(bound);
}

}  // namespace qor_pos_request

namespace qor_pos_reply {

std::chrono::milliseconds reply_time_cap() { return reply_time_cap_in_force.get(); }

std::chrono::milliseconds set_reply_time_cap(std::chrono::milliseconds cap) {
    return reply_time_cap_in_force.replace(cap);
}

std::string size_cut_line() { return "Reply cut at " + std::to_string(REPLY_SIZE_CAP) + " bytes."; }

std::string time_cut_line() { return "Reply cut after " + std::to_string(reply_time_cap().count()) + " ms."; }

}  // namespace qor_pos_reply
