// The pieces of qor_host that decide on their own: which adapters count as
// supported, and how command-line bytes become the library's wide texts.

#include <gtest/gtest.h>

#include "supported_adapters.h"
#include "wide_text.h"

namespace {

TEST(SupportedAdapters, MatchesTheFiveIdsAsLowerCaseSubstrings) {
    const struct {
        const char* hardware_id;
        bool supported;
    } cases[] = {
        {"USB VID:PID=067b:2303", true},
        {"USB VID:PID=067b:2303 SNR=0001", true},
        {"USB VID:PID=067b:23a3 SNR=X LOCATION=1-1", true},
        {"USB VID:PID=05c6:9025", true},
        {"USB VID:PID=05c6:90dc", true},
        {"USB VID:PID=05c6:90db", true},
        {"USB VID:PID=067B:2303", false},  // upper-case digits are another form
        {"USB\\VID_067B&PID_2303", false},
        {"USB VID:PID=0403:6001", false},
        {"USB VID:PID=05c6:9026", false},
        {"USB VID:PID=067b:230", false},
        {"n/a", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qor_host::is_supported_adapter(c.hardware_id), c.supported) << c.hardware_id;
}

TEST(WideText, EveryByteBecomesTheUnitOfTheSameValueAndBack) {
    std::string bytes;
    for (int value = 1; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    const std::wstring units = qor_host::widen_bytes(bytes);
    ASSERT_EQ(units.size(), bytes.size());
    for (size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(static_cast<unsigned long>(units[i]), static_cast<unsigned char>(bytes[i]));
    EXPECT_EQ(qor_host::narrow_units(units.c_str()), bytes);
    // UTF-8 input keeps its bytes: "é" is two units, 0xC3 0xA9.
    EXPECT_EQ(qor_host::widen_bytes("\xC3\xA9"), std::wstring(L"\u00C3\u00A9"));
}

TEST(WideText, UnitsBeyondOneByteAreShownAsQuestionMarks) {
    EXPECT_EQ(qor_host::narrow_units(L"a\u20ACb\U0001F600"), "a?b?");
    EXPECT_EQ(qor_host::narrow_units(nullptr), "");
}

}  // namespace
