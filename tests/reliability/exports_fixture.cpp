/*
 * Reads the log files back as lines the fault tests can search, and signs terminal replies with
 * the same key that init_ip hands the library.
 */
#include "exports_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "simulator_messages.h"

namespace reliability {

std::vector<std::string> log_lines(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    // A directory that cannot be opened gives an empty range here, so the result is empty and
    // nothing is thrown.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) files.push_back(entry.path());
    // Directory iteration has no specified order.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

bool has_line_ending_with(const std::vector<std::string>& lines, const std::string& end) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        // The size test must come first: for a 2-character line and a 3-character end the unsigned
        // subtraction would wrap and compare would throw.
        return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    });
}

std::string ExportsTest::signed_reply(const std::string& body) { return qor_sim::sign(body, kKey); }

}  // namespace reliability
