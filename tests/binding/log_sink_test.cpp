// The log directory and the log sink: where lines land, how the directory is
// checked and created, and what the exports do with bad paths.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cctype>
#include <set>
#include <thread>

#include "binding_fixture.h"
#include "foundation/qor_pos_sdk_util.h"

namespace binding_test {
namespace {

using namespace qor_pos_sdk_binding;

// True when line starts with "YYYY-MM-DD HH:MM:SS: "; text is then the rest.
bool split_stamped_line(const std::string& line, std::string& text) {
    const std::string shape = "dddd-dd-dd dd:dd:dd: ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    text = line.substr(shape.size());
    return true;
}

// The texts of the log lines in the directory, without their time stamps;
// a line without a proper time stamp is reported.
std::vector<std::string> logged_texts(const fs::path& directory) {
    std::vector<std::string> texts;
    for (const std::string& line : log_lines(directory)) {
        std::string text;
        if (split_stamped_line(line, text)) {
            texts.push_back(text);
        } else {
            ADD_FAILURE() << "not a time-stamped line: " << line;
        }
    }
    return texts;
}

using LogSinkTest = BindingTest;

TEST_F(LogSinkTest, LinesLandTimeStampedInTheCurrentHoursFile) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    const std::string hour_before = qor_pos_sdk_util::log_file_name();

    ip_connector()->on_logging("Connecting to 127.0.0.1");
    qor::on_logging("Operation timeout!");

    const std::string hour_after = qor_pos_sdk_util::log_file_name();
    const fs::path file = scratch / "logs" / hour_after;
    ASSERT_TRUE(fs::exists(file) || fs::exists(scratch / "logs" / hour_before));
    if (hour_before == hour_after) {
        EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "logs"), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(logged_texts(scratch / "logs"),
              (std::vector<std::string>{"Connecting to 127.0.0.1", "Operation timeout!"}));
}

TEST_F(LogSinkTest, MissingDirectoryThreeLevelsDeepIsCreated) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    EXPECT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("one/two/three").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(scratch / "one" / "two" / "three"));
    EXPECT_EQ(stored(&BindingState::g_log_file_dir), path_in_scratch("one/two/three"));
}

// Set before any connector exists: refused, yet the directory is made and kept.
TEST_F(LogSinkTest, SetBeforeAnyConnectorCreatesTheDirectoryAndFails) {
    EXPECT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("early").c_str()), -1);
    EXPECT_EQ(QOR_GetErrorCode(), NULL_CONNECTOR_ERROR);
    EXPECT_EQ(error_message(), L"The PosUsbConnector or PosIpConnector object is NULL");
    EXPECT_TRUE(fs::is_directory(scratch / "early"));
    EXPECT_EQ(stored(&BindingState::g_log_file_dir), path_in_scratch("early"));
}

struct BadPathCase {
    const char* name;
    // Builds the path inside the scratch directory (null for a null path).
    std::function<std::unique_ptr<std::wstring>(const fs::path&)> make;
    const wchar_t* reason;  // what ensure_directory_exist records
};

class BadLogDirectory : public BindingTest, public ::testing::WithParamInterface<BadPathCase> {};

// The helper records the specific reason; the export reports every one of
// them as "Invalid log directory path" and keeps the directory set before.
TEST_P(BadLogDirectory, IsRefusedWithTheRightMessages) {
    std::ofstream(scratch / "plain-file") << "not a directory";
    const std::unique_ptr<std::wstring> path = GetParam().make(scratch);
    const wchar_t* raw = path ? path->c_str() : nullptr;

    EXPECT_EQ(ensure_directory_exist(raw), -1);
    EXPECT_EQ(QOR_GetErrorCode(), LOG_DIRECTORY_ERROR);
    EXPECT_EQ(error_message(), GetParam().reason);

    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("good").c_str()), 0);
    EXPECT_EQ(QOR_SetLogDirectoryPath(raw), -1);
    EXPECT_EQ(QOR_GetErrorCode(), LOG_DIRECTORY_ERROR);
    EXPECT_EQ(error_message(), L"Invalid log directory path");
    EXPECT_EQ(stored(&BindingState::g_log_file_dir), path_in_scratch("good"));
}

std::unique_ptr<std::wstring> in_scratch(const fs::path& scratch, const std::wstring& tail) {
    return std::make_unique<std::wstring>(wide(scratch.string()) + tail);
}

// A unit above U+10FFFF exists only where wchar_t has 32 bits (Unix); an
// unpaired surrogate is refused everywhere.
std::vector<BadPathCase> bad_paths() {
    std::vector<BadPathCase> cases = {
        BadPathCase{"null", [](const fs::path&) { return std::unique_ptr<std::wstring>(); }, L"Invalid directory path"},
        BadPathCase{"empty", [](const fs::path&) { return std::make_unique<std::wstring>(); },
                    L"Invalid directory path"},
        BadPathCase{"ordinary_file", [](const fs::path& s) { return in_scratch(s, L"/plain-file"); },
                    L"The path you provide is not a directory"},
        BadPathCase{"below_a_file", [](const fs::path& s) { return in_scratch(s, L"/plain-file/logs"); },
                    L"Unable to create a directory"},
        BadPathCase{"surrogate",
                    [](const fs::path& s) { return in_scratch(s, std::wstring(L"/log-") + wchar_t(0xD800)); },
                    L"Invalid directory path"}};
    if (sizeof(wchar_t) == 4) {
        cases.push_back(BadPathCase{
            "beyond_unicode",
            [](const fs::path& s) { return in_scratch(s, std::wstring(L"/log-") + static_cast<wchar_t>(0x110000L)); },
            L"Invalid directory path"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, BadLogDirectory, ::testing::ValuesIn(bad_paths()),
                         [](const ::testing::TestParamInfo<BadPathCase>& info) {
                             return std::string(info.param.name);
                         });

// Check, creation and file path use one form of the name: its UTF-8 bytes.
TEST_F(LogSinkTest, NameBeyondAsciiIsCreatedUnderItsUtf8Name) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    const std::wstring name = path_in_scratch("") + L"journal-caf\u00e9-\u20ac-\U0001F4B3";
    ASSERT_EQ(QOR_SetLogDirectoryPath(name.c_str()), 0);
    qor::on_logging("Write data: @0123");

    const fs::path utf8 = scratch / fs::u8path("journal-caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x92\xb3");
    ASSERT_TRUE(fs::is_directory(utf8));
    EXPECT_EQ(logged_texts(utf8), std::vector<std::string>{"Write data: @0123"});
    // Nothing else was made beside it (for instance under the narrowed name).
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch), fs::directory_iterator()), 1);
}

TEST_F(LogSinkTest, DirectoryRemovedFromOutsideIsMadeAgainByTheNextLine) {
    ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("a/b").c_str()), 0);
    usb_connector()->on_logging("before removal");
    fs::remove_all(scratch / "a");

    usb_connector()->on_logging("after removal");
    EXPECT_EQ(logged_texts(scratch / "a" / "b"), std::vector<std::string>{"after removal"});
}

// A line whose directory check fails is dropped and leaves the error state
// alone: the outcome the host reads stays the terminal's.
TEST_F(LogSinkTest, SinkDirectoryFailureDropsTheLineAndRecordsNothing) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    fs::remove_all(scratch / "logs");
    std::ofstream(scratch / "logs") << "a file now";
    save_error_code(8, "Invalid hash.");

    qor::on_logging("lost line");
    EXPECT_EQ(QOR_GetErrorCode(), 8);
    EXPECT_EQ(error_message(), L"Invalid hash.");
    EXPECT_EQ(read_file(scratch / "logs"), "a file now");
}

TEST_F(LogSinkTest, RemoveStopsLoggingAndKeepsTheFiles) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    ip_connector()->on_logging("kept line");

    EXPECT_EQ(QOR_RemoveLogDirectoryPath(), 0);
    ip_connector()->on_logging("connector line after removal");
    qor::on_logging("sink line after removal");
    EXPECT_EQ(stored(&BindingState::g_log_file_dir), L"<null>");
    EXPECT_EQ(logged_texts(scratch / "logs"), std::vector<std::string>{"kept line"});
    EXPECT_EQ(QOR_RemoveLogDirectoryPath(), 0);  // again, and with no connector
    QOR_ReleaseIpConnection();
    EXPECT_EQ(QOR_RemoveLogDirectoryPath(), 0);
}

// Every Init ends logging until the directory is set again.
TEST_F(LogSinkTest, InitEndsLoggingUntilTheDirectoryIsSetAgain) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ip_connector()->on_logging("not logged");
    EXPECT_EQ(stored(&BindingState::g_log_file_dir), L"<null>");

    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    ip_connector()->on_logging("logged");
    EXPECT_EQ(logged_texts(scratch / "logs"), std::vector<std::string>{"logged"});
}

// Every connector logs: setting the directory attaches the sink to both
// connectors, and an Init detaches it from both, not only from the active one.
TEST_F(LogSinkTest, EveryConnectorLogs) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    std::shared_ptr<qor::PosIpAddressConnector> ip = ip_connector();
    ip->on_logging("ip alone");

    ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);
    ip->on_logging("ip after the usb init");
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    ip->on_logging("ip beside usb");
    usb_connector()->on_logging("usb beside ip");
    ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);
    // A directory stored again without the export attaches nothing.
    ASSERT_EQ(set_log_directory(path_in_scratch("logs").c_str()), 0);
    ip->on_logging("ip detached");
    usb_connector()->on_logging("usb detached");

    EXPECT_EQ(logged_texts(scratch / "logs"), (std::vector<std::string>{"ip alone", "ip beside usb", "usb beside ip"}));
}

// Lines from several threads at once arrive whole, none lost.
TEST_F(LogSinkTest, ConcurrentLinesArriveWhole) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    // Each thread starts by making the directory afresh, so creation races too.
    fs::remove_all(scratch / "logs");
    constexpr int threads = 4;
    constexpr int lines = 150;
    const std::string padding(200, '.');
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([t, &padding, this] {
            for (int i = 0; i < lines; ++i) {
                ip_connector()->on_logging("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                           padding);
            }
        });
    }
    for (auto& logger : loggers) logger.join();

    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < lines; ++i) {
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
        }
    }
    const std::vector<std::string> texts = logged_texts(scratch / "logs");
    EXPECT_EQ(texts.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), expected);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
}

// The host sets and removes the directory while worker threads log: each
// line that is written is whole and lands in the directory.
TEST_F(LogSinkTest, DirectoryChangesWhileThreadsLog) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t) {
        loggers.emplace_back([&stop] {
            while (!stop) qor::on_logging("worker line");
        });
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(QOR_SetLogDirectoryPath(path_in_scratch(i % 2 ? "odd" : "even").c_str()), 0);
        EXPECT_EQ(QOR_RemoveLogDirectoryPath(), 0);
    }
    stop = true;
    for (auto& logger : loggers) logger.join();
    for (const char* directory : {"odd", "even"}) {
        for (const std::string& text : logged_texts(scratch / directory)) EXPECT_EQ(text, "worker line");
    }
}

// Lines from several host threads reach the files in the order of their
// stamps, across second (and hour) boundaries: the clock is read under the
// lock that writes.
TEST_F(LogSinkTest, LinesFromSeveralThreadsAreWrittenInStampOrder) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);  // crosses a second boundary
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([until] {
            while (std::chrono::steady_clock::now() < until) log_through_the_exports();
        });
    }
    for (auto& host : hosts) host.join();

    std::string previous;
    std::size_t out_of_order = 0;
    const std::vector<std::string> lines = log_lines(scratch / "logs");
    for (const std::string& line : lines) {
        const std::string stamp = line.substr(0, 19);  // "YYYY-MM-DD HH:MM:SS"
        if (stamp < previous) ++out_of_order;
        previous = stamp;
    }
    EXPECT_GT(lines.size(), 100u);
    EXPECT_EQ(out_of_order, 0u) << "of " << lines.size() << " lines";
}

}  // namespace
}  // namespace binding_test
