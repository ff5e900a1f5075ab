#pragma once
// The library's log lines as they are written: each look reads on from where
// the last one ended, so a long run is not read again and again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace reliability {

class LogFollower {
public:
    explicit LogFollower(std::filesystem::path directory) : directory(std::move(directory)) {}

    // Every complete line so far, in file-name order, then written order.
    std::vector<std::string> lines();
    // Waits until a line holds every one of `parts`; false after `bound`.
    bool await_line_with(const std::vector<std::string>& parts, std::chrono::milliseconds bound);

private:
    void read_on();  // needs mutex

    struct File {
        std::uintmax_t read = 0;  // bytes taken so far
        std::string partial;      // a line not yet ended
        std::vector<std::string> lines;
    };
    const std::filesystem::path directory;
    std::mutex mutex;
    std::map<std::string, File> files;  // by file name: the hourly names sort by time
};

}  // namespace reliability
