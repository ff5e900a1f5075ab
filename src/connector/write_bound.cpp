#include "connector/write_bound.h"

#include <algorithm>
#include <atomic>

namespace qor_pos_request {

namespace {

// Read by the sending threads of both transports while a test may set it.
std::atomic<std::chrono::milliseconds::rep> bound_ms{WRITE_BOUND_DEFAULT.count()};

}  // namespace

std::chrono::milliseconds write_bound() { return std::chrono::milliseconds(bound_ms.load()); }

std::chrono::milliseconds set_write_bound(std::chrono::milliseconds bound) {
    const auto kept = std::max<std::chrono::milliseconds::rep>(bound.count(), 0);
    return std::chrono::milliseconds(bound_ms.exchange(kept));
}

}  // namespace qor_pos_request
