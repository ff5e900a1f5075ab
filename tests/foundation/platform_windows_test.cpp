// The Windows answers of the platform helpers, and UTF-16 directory names as paths.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qor_pos_sdk_util.h"
#include "foundation/wide_path.h"

namespace u = qor_pos_sdk_util;

namespace {

TEST(Platform, WindowsAnswers) {
    EXPECT_TRUE(u::is_windows());
    EXPECT_FALSE(u::is_unix());
    EXPECT_EQ(u::file_divider(), "\\");
}

TEST(WidePath, Utf16NamesWithPairedSurrogatesOnly) {
    const std::wstring high(1, wchar_t(0xD83D));
    const std::wstring low(1, wchar_t(0xDE00));
    struct Case {
        std::wstring wide;
        bool valid;
    };
    const std::vector<Case> cases = {
        {L"C:\\logs", true},
        {L"journal-caf\u00E9", true},
        {L"\u20AC", true},
        {high + low, true},  // U+1F600 as a pair
        {L"a" + high + low + L"b", true},
        {high, false},
        {high + L"x", false},
        {low, false},
        {low + high, false},
        {high + high + low, false},
    };
    for (const Case& c : cases) {
        // Starts non-empty so that a refused name must also clear the path: for a lone high
        // surrogate the call returns false and the path ends up empty, not "left over".
        std::filesystem::path path(L"left over");
        EXPECT_EQ(u::path_from_wide(c.wide.c_str(), path), c.valid) << c.wide.size();
        EXPECT_EQ(path.native(), c.valid ? c.wide : std::wstring());
    }
}

TEST(WidePath, ANonLatinNameIsOneDirectoryOnDisk) {
    const std::wstring name =
        L"qor-\u65E5\u672C-" + std::wstring(1, wchar_t(0xD83D)) + std::wstring(1, wchar_t(0xDE00));
    std::filesystem::path path;
    ASSERT_TRUE(u::path_from_wide(name.c_str(), path));
    const auto full = std::filesystem::temp_directory_path() / path;
    std::error_code ignored;
    // The name is the same on every run, and create_directory returns false for a directory that
    // already exists, so remains of an aborted run must go first.
    std::filesystem::remove_all(full, ignored);
    ASSERT_TRUE(std::filesystem::create_directory(full));
    // Passed as UTF-8 because string() would convert through the active code page, which may lack
    // these characters. The check below looks the file up by its wide path, so both forms must
    // reach the same directory.
    u::log_file((full / "log.txt").u8string(), "line");
    EXPECT_TRUE(std::filesystem::is_regular_file(full / "log.txt"));
    std::filesystem::remove_all(full, ignored);
}

}  // namespace
