// Appending log lines to real files.

#include "foundation/qor_pos_sdk_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_text.h"
#include "temp_dir.h"

namespace u = qor_pos_sdk_util;

namespace {

// The message of a "<stamp>: <message>" line, or nullopt when the line has another form.
std::optional<std::string> message_of(const std::string& line) {
    // The shape has 19 characters, so the separator is at 19 and 20 and the message starts at 21.
    const std::size_t stamp = std::char_traits<char>::length(kLogStampShape);
    // The size test comes first and keeps the later accesses in range. A line of exactly 21
    // characters is accepted and has an empty message.
    if (line.size() < stamp + 2 || !has_shape(line.substr(0, stamp), kLogStampShape) ||
        line.compare(stamp, 2, ": ") != 0) {
        return std::nullopt;
    }
    return line.substr(stamp + 2);
}

// getline removes the line feeds, and a final one does not add an empty line: "a\n" gives one
// line, "a\n\n" gives two.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LogFile, CreatesThenAppendsTimeStampedLines) {
    qor_test::TempDir dir{"qor-found-"};
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("log.txt");

    u::log_file(path, "first");
    u::log_file(path, "second: with colon");
    const std::string text = read_all(path);
    // Checked on the raw text, since lines_of gives the same result with or without the last line
    // feed.
    ASSERT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "first") << lines[0];
    EXPECT_EQ(message_of(lines[1]), "second: with colon") << lines[1];
}

TEST(LogFile, KeepsWhatTheFileHeld) {
    qor_test::TempDir dir{"qor-found-"};
    const std::string path = dir.file("log.txt");
    { std::ofstream(path, std::ios::binary) << "earlier\n"; }
    // The stream above is closed at the end of its block, so its bytes are in the file before
    // log_file opens it.
    u::log_file(path, "next");
    const auto lines = lines_of(read_all(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(message_of(lines[1]), "next");
}

TEST(LogFile, MessageEndingInLineFeedLeavesAnEmptyLine) {
    qor_test::TempDir dir{"qor-found-"};
    const std::string path = dir.file("log.txt");
    u::log_file(path, "two\nlines\n");
    const std::string text = read_all(path);
    ASSERT_GE(text.size(), 3u);
    // One line feed belongs to the message and the other is added by log_file. Only the first line
    // of the message carries a stamp.
    EXPECT_EQ(text.substr(text.size() - 3), "s\n\n");
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(message_of(lines[0]), "two");
    EXPECT_EQ(lines[1], "lines");
    EXPECT_EQ(lines[2], "");
}

TEST(LogFile, MissingDirectoryLosesTheLineSilently) {
    qor_test::TempDir dir{"qor-found-"};
    const std::string path = dir.file("missing/deeper/log.txt");
    u::log_file(path, "lost");
    // Logging must not create the parent directories, and the call has to return normally even
    // though nothing was written.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
    // A directory in place of the file: also lost, also silent.
    std::filesystem::create_directory(dir.path / "is-a-dir");
    u::log_file(dir.file("is-a-dir"), "lost too");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "is-a-dir"));
}

TEST(LogFile, ConcurrentWritersGiveWholeLinesOnly) {
    qor_test::TempDir dir{"qor-found-"};
    const std::string path = dir.file("log.txt");
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    const std::string filler(3000, 'x');  // long lines make torn writes likely if unguarded

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The writer number is captured by value because the loop changes t while the threads run.
        // The path and filler are shared by reference and stay alive until the joins below.
        writers.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                u::log_file(path, "T" + std::to_string(t) + "-" + std::to_string(n) + "-" + filler + "-END");
            }
        });
    }
    // All writers must be done before the file is read, or the count of 4 * 100 = 400 lines could
    // come up short.
    for (auto& w : writers) w.join();

    const auto lines = lines_of(read_all(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;  // each writer's lines appear in its own order
    for (const auto& line : lines) {
        const auto message = message_of(line);
        ASSERT_TRUE(message) << line.substr(0, 60);
        // "T<writer>-<n>-<filler>-END"
        const std::size_t dash = message->find('-', 3);
        // In "T2-17-xxx-END" the number starts at index 3 and the search from there finds the dash
        // at 5, so "17" is cut out. These fixed positions need writer numbers of one digit, which
        // limits kThreads to 10.
        ASSERT_EQ(message->compare(0, 1, "T"), 0) << line.substr(0, 60);
        ASSERT_NE(dash, std::string::npos) << line.substr(0, 60);
        EXPECT_EQ(message->substr(dash + 1), filler + "-END") << line.substr(0, 60);
        const int t = std::stoi(message->substr(1, 1));
        // A missing map entry starts at 0, so each writer must count 0, 1, 2 and so on without
        // gaps or repeats, however the writers' lines are interleaved.
        EXPECT_EQ(std::stoi(message->substr(3, dash - 3)), next[t]++);
    }
}

}  // namespace
