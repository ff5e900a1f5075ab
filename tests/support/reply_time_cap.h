#pragma once
// Shortens the cap on a reply's time from its first byte for one test, so a
// case that crosses the cap ends in moments instead of the real 30 s. The
// cap in force before comes back when the object goes.

#include <chrono>

#include "connector/reply_limits.h"

namespace qor_test {

class ReplyTimeCap {
public:
    explicit ReplyTimeCap(std::chrono::milliseconds cap) : previous(qor_pos_reply::set_reply_time_cap(cap)) {}
    ~ReplyTimeCap() { qor_pos_reply::set_reply_time_cap(previous); }
    ReplyTimeCap(const ReplyTimeCap&) = delete;
    ReplyTimeCap& operator=(const ReplyTimeCap&) = delete;

private:
    std::chrono::milliseconds previous;
};

}  // namespace qor_test
