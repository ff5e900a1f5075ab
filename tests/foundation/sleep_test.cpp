/*
 * Times sleep on a steady clock, which clock changes cannot disturb: zero has to return promptly,
 * and 40 must block for at least 40 ms.
 */
#include "foundation/qor_pos_sdk_util.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Sleep, ZeroReturnsAtOnceOthersBlockAtLeastTheTime) {
    auto start = Clock::now();
    qor_pos_sdk_util::sleep(0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));

    start = Clock::now();
    qor_pos_sdk_util::sleep(40);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(40));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
