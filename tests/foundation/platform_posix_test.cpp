// The Unix answers of the platform helpers, and wide directory names as paths.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qor_pos_sdk_util.h"
#include "foundation/wide_path.h"

namespace u = qor_pos_sdk_util;

namespace {

TEST(Platform, UnixAnswers) {
    EXPECT_FALSE(u::is_windows());
    EXPECT_TRUE(u::is_unix());
    EXPECT_EQ(u::file_divider(), "/");
}

TEST(WidePath, UnitsAreCodePointsEncodedAsUtf8) {
    struct Case {
        std::wstring wide;
        bool valid;
        std::string native;  // the bytes of the path when valid
    };
    const std::vector<Case> cases = {
        {L"logs", true, "logs"},
        {L"/tmp/journal-caf\u00E9", true, "/tmp/journal-caf\xC3\xA9"},
        {L"\u20AC", true, "\xE2\x82\xAC"},
        {std::wstring(1, wchar_t(0x1F600)), true, "\xF0\x9F\x98\x80"},
        {std::wstring(1, wchar_t(0x10FFFF)), true, "\xF4\x8F\xBF\xBF"},
        // Surrogates are no code points in 32-bit text, nor is anything above U+10FFFF.
        {L"a" + std::wstring(1, wchar_t(0xD800)), false, ""},
        {std::wstring(1, wchar_t(0xDFFF)), false, ""},
        {std::wstring(1, wchar_t(0x110000)), false, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::path path("left over");
        EXPECT_EQ(u::path_from_wide(c.wide.c_str(), path), c.valid) << c.native;
        EXPECT_EQ(path.native(), c.native);
    }
}

}  // namespace
