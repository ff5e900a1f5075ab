// The caps on one reply that both transports read: the real values, their
// log lines, and the time cap that a test shortens and gets back.

#include <gtest/gtest.h>

#include <chrono>

#include "connector/reply_limits.h"
#include "reply_time_cap.h"

namespace {

using namespace std::chrono_literals;

TEST(ReplyLimits, RealCapsAndTheirLines) {
    EXPECT_EQ(qor_pos_reply::REPLY_SIZE_CAP, 1048576u);
    EXPECT_EQ(qor_pos_reply::reply_time_cap(), 30000ms);
    EXPECT_EQ(qor_pos_reply::size_cut_line(), "Reply cut at 1048576 bytes.");
    EXPECT_EQ(qor_pos_reply::time_cut_line(), "Reply cut after 30000 ms.");
}

TEST(ReplyLimits, AShortenedTimeCapHoldsForItsScopeAndNests) {
    {
        const qor_test::ReplyTimeCap outer(1500ms);
        EXPECT_EQ(qor_pos_reply::reply_time_cap(), 1500ms);
        EXPECT_EQ(qor_pos_reply::time_cut_line(), "Reply cut after 1500 ms.");
        {
            const qor_test::ReplyTimeCap inner(-5ms);  // nothing below zero
            EXPECT_EQ(qor_pos_reply::reply_time_cap(), 0ms);
        }
        EXPECT_EQ(qor_pos_reply::reply_time_cap(), 1500ms);
    }
    EXPECT_EQ(qor_pos_reply::reply_time_cap(), qor_pos_reply::REPLY_TIME_CAP_DEFAULT);
}

}  // namespace
