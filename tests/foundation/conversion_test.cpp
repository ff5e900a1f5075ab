// Wide (32-bit or UTF-16 unit) to narrow (byte) conversions and the check that a text
// can be narrowed without loss.

#include "foundation/qor_pos_sdk_util.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace u = qor_pos_sdk_util;

namespace {

// Starts at 1 because a zero byte would end the wide text early for wchar_to_string and
// is_narrowable, which get only a pointer. Byte b therefore sits at index b - 1.
TEST(Conversion, EveryByteWidensToTheUnitOfTheSameValueAndBack) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    auto wide = u::alloc_memory_wchar_from_string(all);
    for (int b = 1; b < 256; ++b) {
        // Catches sign extension: where char is signed, byte 0xE9 widened directly would become
        // 0xFFFFFFE9 instead of 0xE9.
        ASSERT_EQ(static_cast<std::uint32_t>(wide[b - 1]), static_cast<std::uint32_t>(b)) << b;
    }
    // The 255 bytes fill indexes 0 to 254, so the terminator is at 255.
    EXPECT_EQ(wide[255], L'\0');
    EXPECT_TRUE(u::is_narrowable(wide.get()));
    EXPECT_EQ(u::wchar_to_string(wide.get()), all);
}

TEST(Conversion, EveryUnitUpToFFNarrowsToItsByte) {
    for (std::uint32_t unit = 1; unit < 256; ++unit) {
        const wchar_t text[] = {static_cast<wchar_t>(unit), L'\0'};
        const std::string narrow = u::wchar_to_string(text);
        ASSERT_EQ(narrow.size(), 1u);
        EXPECT_EQ(static_cast<unsigned char>(narrow[0]), unit);
        EXPECT_TRUE(u::is_narrowable(text));
    }
}

TEST(Conversion, NulByteInsideANarrowStringStopsAWideReader) {
    // The explicit length 5 keeps the NUL and "cd" in the string; without it the constructor would
    // stop after "ab". All five bytes are widened, with the terminator behind them at index 5.
    auto wide = u::alloc_memory_wchar_from_string(std::string("ab\0cd", 5));
    EXPECT_EQ(std::wcslen(wide.get()), 2u);
    EXPECT_EQ(wide[2], L'\0');
    EXPECT_EQ(wide[3], L'c');
    EXPECT_EQ(wide[5], L'\0');
}

TEST(Conversion, EmptyTexts) {
    EXPECT_EQ(u::wchar_to_string(L""), "");
    EXPECT_TRUE(u::is_narrowable(L""));
    auto wide = u::alloc_memory_wchar_from_string("");
    EXPECT_EQ(wide[0], L'\0');
}

TEST(Conversion, SampleUnitsAndTheNarrowableCheck) {
    struct Case {
        std::wstring wide;
        std::string narrow;  // what wchar_to_string gives (low 8 bits)
        bool narrowable;
    };
    // Narrowing keeps the low 8 bits: 0x20AC gives 0xAC, and 0x100 gives a NUL that stays in the
    // result, so that row expects two bytes.
    const std::vector<Case> cases = {
        {L"key-1", "key-1", true},
        {std::wstring(1, wchar_t(0xE9)), "\xE9", true},
        {std::wstring(1, wchar_t(0xFF)), "\xFF", true},
        {L"price \x20AC", "price \xAC", false},
        {std::wstring(1, wchar_t(0x100)) + L"x", std::string("\0x", 2), false},
        {std::wstring(1, wchar_t(0x10FFFF)), "\xFF", false},
        // A unit with its top bit set (negative as wchar_t) is no byte value either.
        {std::wstring(1, static_cast<wchar_t>(0xFFFFFFE9u)), "\xE9", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u::wchar_to_string(c.wide.c_str()), c.narrow);
        EXPECT_EQ(u::is_narrowable(c.wide.c_str()), c.narrowable);
    }
}

TEST(Conversion, NarrowCheckedGivesBothAnswersInOnePass) {
    struct Case {
        std::wstring wide;
        bool narrowable;
        std::string narrow;  // what out holds afterwards
    };
    const std::vector<Case> cases = {
        {L"", true, ""},
        {L"key-1", true, "key-1"},
        {std::wstring(1, wchar_t(0xE9)) + L"t" + wchar_t(0xFF), true, "\xE9t\xFF"},
        {L"price \x20AC", false, ""},
        {std::wstring(1, wchar_t(0x100)) + L"x", false, ""},
        {L"x" + std::wstring(1, wchar_t(0x10FFFF)), false, ""},
        {std::wstring(1, static_cast<wchar_t>(0xFFFFFFE9u)), false, ""},
    };
    for (const Case& c : cases) {
        // What out held before never survives: a refused text leaves it empty.
        std::string out = "left over";
        EXPECT_EQ(u::narrow_checked(c.wide.c_str(), out), c.narrowable);
        EXPECT_EQ(out, c.narrow);
        EXPECT_EQ(u::is_narrowable(c.wide.c_str()), c.narrowable);
    }
}

// One unit too large at any place of texts of many lengths, the first and
// last of a block of the vectorised loop included, is found; without it
// every unit comes through as its low byte.
TEST(Conversion, NarrowCheckedFindsALossAtEveryPlaceOfLongTexts) {
    for (std::size_t length : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 4099u}) {
        std::wstring text;
        std::string expected;
        for (std::size_t i = 0; i < length; ++i) {
            const auto unit = static_cast<wchar_t>(1 + i % 255);
            text += unit;
            expected += static_cast<char>(unit);
        }
        std::string out;
        ASSERT_TRUE(u::narrow_checked(text.c_str(), out)) << length;
        ASSERT_EQ(out, expected) << length;
        ASSERT_EQ(u::wchar_to_string(text.c_str()), expected) << length;
        // The lowest bit above a byte, and the top bit of a unit (32-bit
        // units on Linux, UTF-16 units on Windows).
        const std::uint32_t top_bit = 1u << (8 * sizeof(wchar_t) - 1);
        for (std::size_t at = 0; at < length; ++at) {
            for (const std::uint32_t lost : {0x100u, top_bit}) {
                std::wstring spoiled = text;
                spoiled[at] = static_cast<wchar_t>(lost | static_cast<std::uint32_t>(text[at]));
                ASSERT_FALSE(u::narrow_checked(spoiled.c_str(), out)) << length << " at " << at;
                ASSERT_TRUE(out.empty());
            }
        }
    }
}

}  // namespace
