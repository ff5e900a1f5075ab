// The address patterns are compiled when the IP connection is made, not at
// the first send: that first transaction would otherwise cost the compile
// (about a millisecond) on top of its own time. A program of its own, so that
// nothing else in the process has compiled them before.
#include <gtest/gtest.h>

#include "ip/qor_pos_ip_address.h"
#include "qor_pos_sdk.h"

namespace {

TEST(IpPatternPreparation, InitCompilesBothPatternsBeforeAnySend) {
    ASSERT_FALSE(qor_pos_ip::address_patterns_prepared()) << "something compiled them before the test";
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"pattern-key"), 0);
    EXPECT_TRUE(qor_pos_ip::address_patterns_prepared());
    // A second connection finds them ready and compiles nothing again.
    ASSERT_EQ(QOR_InitIpConnection(L"0:0:0:0:0:0:0:1", L"pattern-key"), 0);
    EXPECT_TRUE(qor_pos_ip::address_patterns_prepared());
    EXPECT_TRUE(qor_pos_ip::is_ip_v4("192.168.1.10"));
    EXPECT_TRUE(qor_pos_ip::is_ip_v6("fe80:0:0:0:0:0:0:1"));
    EXPECT_TRUE(qor_pos_ip::address_patterns_prepared());
    QOR_ReleaseIpConnection();
}

}  // namespace
