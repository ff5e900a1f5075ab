// The bounds that both transports read: the caps on one reply with their log
// lines and the bound on writing a request; the real values, and the time
// bounds that a test shortens and gets back.

#include <gtest/gtest.h>

#include <chrono>

#include "connector/bounds.h"
#include "shortened_bounds.h"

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

TEST(WriteBound, RealBoundAndAShortenedOneForItsScope) {
    EXPECT_EQ(qor_pos_request::write_bound(), 10000ms);
    {
        const qor_test::WriteBound shortened(250ms);
        EXPECT_EQ(qor_pos_request::write_bound(), 250ms);
        EXPECT_EQ(qor_pos_reply::reply_time_cap(), 30000ms);  // the other bound is left alone
    }
    EXPECT_EQ(qor_pos_request::write_bound(), qor_pos_request::WRITE_BOUND_DEFAULT);
}

}  // namespace
