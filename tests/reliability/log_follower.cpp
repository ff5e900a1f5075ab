/*
 * Follows the files of one directory by polling. read_on() turns newly written bytes into complete
 * lines held per file, and lines() and await_line_with() call it under the mutex before they use
 * those lines.
 */
#include "log_follower.h"

#include <algorithm>
#include <fstream>

#include "eventually.h"

namespace reliability {

void LogFollower::read_on() {
    // With the error code, a directory that cannot be opened gives an empty loop, not an
    // exception.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        // A name seen for the first time gets a fresh entry with read at 0, so that file is taken
        // from its beginning.
        File& file = files[entry.path().filename().string()];
        std::ifstream in(entry.path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(file.read));
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        file.read += added.size();
        file.partial += added;
        std::size_t start = 0;
        for (std::size_t end; (end = file.partial.find('\n', start)) != std::string::npos; start = end + 1) {
            file.lines.push_back(file.partial.substr(start, end - start));
        }
        // Keeps the unfinished tail: "a\nbc" yields the line "a", start becomes 2, and "bc" stays
        // until its newline arrives.
        file.partial.erase(0, start);
    }
}

std::vector<std::string> LogFollower::lines() {
    std::lock_guard<std::mutex> lock(mutex);
    read_on();
    std::vector<std::string> all;
    for (const auto& file : files) all.insert(all.end(), file.second.lines.begin(), file.second.lines.end());
    return all;
}

bool LogFollower::await_line_with(const std::vector<std::string>& parts, std::chrono::milliseconds bound) {
    // Lines already looked at are not searched again. The log files announce
    // nothing: they are read on until the line is there.
    std::map<std::string, std::size_t> searched;
    // The lock is taken anew in each look, so other callers get in between polls.
    return qor_test::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            read_on();
            for (const auto& file : files) {
                const auto& lines = file.second.lines;
                // A missing index starts at 0, so lines written before the call match too.
                for (std::size_t i = searched[file.first]; i < lines.size(); ++i) {
                    if (std::all_of(parts.begin(), parts.end(),
                                    [&](const std::string& part) { return lines[i].find(part) != std::string::npos; }))
                        return true;
                }
                searched[file.first] = lines.size();
            }
            return false;
        },
        bound, std::chrono::milliseconds(2));
}

}  // namespace reliability
