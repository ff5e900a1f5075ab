// Time stamps and log file names, through the seam that takes the time.

#include "foundation/qor_pos_sdk_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "log_text.h"
#include "time_zone.h"

namespace u = qor_pos_sdk_util;

namespace {

// Checks time stamps and log file names by passing fixed time_t values, so the expected texts
// don't depend on when the tests run. The expected texts are local time, so each test starts in
// UTC, and the system zone is put back afterwards, even when a test has switched zones itself.
// Only the last test reads the real clock.
class FixedZone : public ::testing::Test {
protected:
    void use_zone(const char* zone) { qor_test::use_time_zone(zone); }
    void SetUp() override { use_zone("UTC"); }
    void TearDown() override { qor_test::use_system_time_zone(); }
};

constexpr std::time_t k14_05_09 = 1741356309;  // 2025-03-07 14:05:09 UTC

TEST_F(FixedZone, Formats) {
    EXPECT_EQ(u::timestamp_at("%Y-%m-%d-%HH", k14_05_09), "2025-03-07-14H");
    EXPECT_EQ(u::timestamp_at("%Y-%m-%d %H:%M:%S", k14_05_09), "2025-03-07 14:05:09");
    EXPECT_EQ(u::log_file_name_at(k14_05_09), "QOR-POS-LOG-2025-03-07-14H.txt");
    EXPECT_EQ(u::timestamp_at("", k14_05_09), "");
}

TEST_F(FixedZone, HourBoundaryAndMidnight) {
    EXPECT_EQ(u::log_file_name_at(1741355999), "QOR-POS-LOG-2025-03-07-13H.txt");  // 13:59:59
    EXPECT_EQ(u::log_file_name_at(1741356000), "QOR-POS-LOG-2025-03-07-14H.txt");  // 14:00:00
    // 37800 seconds (10.5 hours) after the 14:00:00 case, so the date must roll over together with
    // the hour, and midnight is written as 00.
    EXPECT_EQ(u::log_file_name_at(1741393800), "QOR-POS-LOG-2025-03-08-00H.txt");  // 00:30:00
    EXPECT_EQ(u::timestamp_at("%Y-%m-%d %H:%M:%S", 946684799), "1999-12-31 23:59:59");
}

TEST_F(FixedZone, UsesTheLocalZone) {
    // POSIX zone offsets count westward, so the minus sign means east: 14:05:09 + 5:30 = 19:35:09.
    use_zone("XST-5:30");  // five and a half hours east of UTC
    EXPECT_EQ(u::timestamp_at("%Y-%m-%d %H:%M:%S", k14_05_09), "2025-03-07 19:35:09");
    EXPECT_EQ(u::log_file_name_at(k14_05_09), "QOR-POS-LOG-2025-03-07-19H.txt");
}

TEST_F(FixedZone, OutputIsAtMost79Characters) {
    const std::string fits(79, 'x');
    EXPECT_EQ(u::timestamp_at(fits.c_str(), k14_05_09), fits);
    const std::string too_long(80, 'x');
    // Only the length is checked from here on; what an overlong result contains is left open.
    EXPECT_LE(u::timestamp_at(too_long.c_str(), k14_05_09).size(), 79u);
    // The format itself is just 78 characters, so this shows that the limit applies to the
    // expanded output.
    const std::string expands = std::string(70, 'x') + "%Y-%m-%d";  // 80 after expansion
    EXPECT_LE(u::timestamp_at(expands.c_str(), k14_05_09).size(), 79u);
}

TEST_F(FixedZone, CurrentTimeForms) {
    // The two clock readings must enclose all three calls, since the comparisons below use them as
    // bounds.
    const std::time_t before = std::time(nullptr);
    const std::string line_stamp = u::log_timestamp();
    const std::string file_stamp = u::get_file_name_timestamp();
    const std::string name = u::log_file_name();
    const std::time_t after = std::time(nullptr);

    EXPECT_TRUE(has_shape(line_stamp, kLogStampShape)) << line_stamp;
    EXPECT_TRUE(has_shape(file_stamp, "9999-99-99-99H")) << file_stamp;
    // Unless the hour turned over during these lines, the forms agree with the clock.
    if (u::timestamp_at("%H", before) == u::timestamp_at("%H", after)) {
        EXPECT_EQ(file_stamp, u::timestamp_at("%Y-%m-%d-%HH", before));
        EXPECT_EQ(name, u::log_file_name_at(before));
    }
    // Plain string comparison follows time order here, because the fields are zero-padded and run
    // from year down to second.
    EXPECT_GE(line_stamp, u::timestamp_at("%Y-%m-%d %H:%M:%S", before));
    EXPECT_LE(line_stamp, u::timestamp_at("%Y-%m-%d %H:%M:%S", after));
}

}  // namespace
