// The pieces of qor_host that decide on their own: which adapters count as
// supported, how command-line bytes become the library's wide texts, and how
// a failure is explained.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure_report.h"
#include "supported_adapters.h"
#include "wide_text.h"

namespace {

// The ids are 067b:2303, 067b:23a3, 05c6:9025, 05c6:90dc and 05c6:90db. Text after an id does not
// matter, but a neighbouring number (9026), a cut-off id (067b:230) or another notation is
// refused.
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
    // Starts at 1 because narrow_units gets a bare pointer below, with no length: a zero unit
    // would read as the end of the text.
    for (int value = 1; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    const std::wstring units = qor_host::widen_bytes(bytes);
    // Stops the test on a difference in length, since the loop indexes both texts by the same
    // position.
    ASSERT_EQ(units.size(), bytes.size());
    // The cast to unsigned char matters from 0x80 on: where char is signed, byte 0xE9 would
    // otherwise compare as -23 instead of 233.
    for (size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(static_cast<unsigned long>(units[i]), static_cast<unsigned char>(bytes[i]));
    EXPECT_EQ(qor_host::narrow_units(units.c_str()), bytes);
    // UTF-8 input keeps its bytes: "é" is two units, 0xC3 0xA9.
    EXPECT_EQ(qor_host::widen_bytes("\xC3\xA9"), std::wstring(L"\u00C3\u00A9"));
}

TEST(WideText, UnitsBeyondOneByteAreShownAsQuestionMarks) {
    // The last character gives a single "?" because wchar_t has 32 bits on Linux; with 16-bit
    // units it would be a surrogate pair, so two units.
    EXPECT_EQ(qor_host::narrow_units(L"a\u20ACb\U0001F600"), "a?b?");
    EXPECT_EQ(qor_host::narrow_units(nullptr), "");
}

}  // namespace

namespace {

// Ends every line, the last one too, with a line end, so that a check can include it and match a
// whole line.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Each failure names where it happened and what to try, whichever side of
// the exchange it concerns; the causes the library logged come first.
TEST(FailureDetails, NameThePlaceAndAHintForEachFailure) {
    // The code alone does not settle the hint: code 4 appears with three messages, and each
    // expects its own explanation. "Unable to read data." likewise leads to port 9005 over IP with
    // code 6, and to the device path over USB with code 2. An empty device stands for no adapter
    // found.
    const struct {
        int code;
        const char* message;
        bool ip;
        const char* device;
        std::vector<const char*> expected;
    } cases[] = {
        {4,
         "Connection error. Target device cannot be reached. [connect() = -1]",
         true,
         "",
         {"the terminal at 10.0.0.9 port 9002", "try: "}},
        {4,
         "Connection error. The required host IP & port are being used by other service. [bind() = -1]",
         true,
         "",
         {"this machine's port 9005", "ss -ltnp 'sport = :9005'", "network namespace"}},
        {4,
         "Connection error. Please check your IP address again. [inet_pton() = 0]",
         true,
         "",
         {"\"10.0.0.9\"", "leading zeros"}},
        {5, "Unable to write data.", true, "", {"10.0.0.9 port 9002"}},
        {6, "Unable to read data.", true, "", {"port 9005"}},
        {1,
         "Unable to open USB serial port.",
         false,
         "/dev/ttyUSB3",
         {"/dev/ttyUSB3", "dialout", "fuser -v /dev/ttyUSB3"}},
        {1, "Unable to open USB serial port.", false, "", {"no supported adapter is connected now"}},
        {2, "Unable to read data.", false, "/dev/ttyUSB3", {"/dev/ttyUSB3", "unplugged"}},
        {8, "Invalid hash.", true, "", {"keys may differ"}},
        {-10002, "Invalid log directory path", true, "", {"try: "}},
    };
    for (const auto& c : cases) {
        // A new context for each case, so nothing carries over. The address is set for USB cases
        // as well; `ip` tells the two kinds apart.
        qor_host::FailureContext context;
        context.ip = c.ip;
        context.address = "10.0.0.9";
        context.device = c.device;
        context.causes = {"connect(): Connection refused"};
        const std::string text = joined(qor_host::failure_details(c.code, c.message, context));
        // rfind with position 0 can match only at the very start, so this checks that the logged
        // cause is the whole first line.
        EXPECT_EQ(text.rfind("the library logged: connect(): Connection refused\n", 0), 0u) << text;
        // Each piece is searched from the start on its own, so their order and the wording between
        // them are free to change.
        for (const char* part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << c.code << ": " << text;
    }
}

}  // namespace
