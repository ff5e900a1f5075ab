#pragma once
// Shortens one of the library's time bounds for one test, so that a case
// that crosses the bound ends in moments instead of waiting out the real
// one (30 s for a reply, 10 s for writing a request). The bound in force
// before comes back when the object goes.

#include <chrono>

#include "connector/bounds.h"

namespace qor_test {

template <std::chrono::milliseconds (*Set)(std::chrono::milliseconds)>
class ShortenedBound {
public:
    explicit ShortenedBound(std::chrono::milliseconds bound) : previous(Set(bound)) {}
    ~ShortenedBound() { Set(previous); }
    ShortenedBound(const ShortenedBound&) = delete;
    ShortenedBound& operator=(const ShortenedBound&) = delete;

private:
    std::chrono::milliseconds previous;
};

// The cap on a reply's time from its first byte.
using ReplyTimeCap = ShortenedBound<qor_pos_reply::set_reply_time_cap>;
// The bound on writing a request.
using WriteBound = ShortenedBound<qor_pos_request::set_write_bound>;

}  // namespace qor_test
