// Appending log lines to real files.

#include "foundation/qor_pos_sdk_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace u = qor_pos_sdk_util;

namespace {

const std::regex kLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d): (.*))");

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LogFile, CreatesThenAppendsTimeStampedLines) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("log.txt");

    u::log_file(path, "first");
    u::log_file(path, "second: with colon");
    const std::string text = read_all(path);
    ASSERT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[2], "first");
    ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
    EXPECT_EQ(m[2], "second: with colon");
}

TEST(LogFile, KeepsWhatTheFileHeld) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    { std::ofstream(path) << "earlier\n"; }
    u::log_file(path, "next");
    const auto lines = lines_of(read_all(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_TRUE(std::regex_match(lines[1], kLine));
}

TEST(LogFile, MessageEndingInLineFeedLeavesAnEmptyLine) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    u::log_file(path, "two\nlines\n");
    const std::string text = read_all(path);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "s\n\n");
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], kLine));
    EXPECT_EQ(lines[1], "lines");
    EXPECT_EQ(lines[2], "");
}

TEST(LogFile, MissingDirectoryLosesTheLineSilently) {
    TempDir dir;
    const std::string path = dir.file("missing/deeper/log.txt");
    u::log_file(path, "lost");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
    // A directory in place of the file: also lost, also silent.
    std::filesystem::create_directory(dir.path / "is-a-dir");
    u::log_file(dir.file("is-a-dir"), "lost too");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "is-a-dir"));
}

TEST(LogFile, ConcurrentWritersGiveWholeLinesOnly) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    const std::string filler(3000, 'x');  // long lines make torn writes likely if unguarded

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                u::log_file(path, "T" + std::to_string(t) + "-" + std::to_string(n) + "-" + filler + "-END");
            }
        });
    }
    for (auto& w : writers) w.join();

    const auto lines = lines_of(read_all(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // Checked by hand: a regular expression over lines this long is slow.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: T(\d)-(\d+)-)");
    std::map<int, int> next;  // each writer's lines appear in its own order
    for (const auto& line : lines) {
        const std::size_t dash = line.find('-', 24);  // the dash after "<stamp>: T<t>-<n>"
        ASSERT_NE(dash, std::string::npos) << line.substr(0, 60);
        const std::string head = line.substr(0, dash + 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(head, m, stamp)) << line.substr(0, 60);
        EXPECT_EQ(line.substr(dash + 1), filler + "-END") << head;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
    }
}

}  // namespace
