#pragma once
// Lines (log lines, callback calls) recorded from any thread, in the order
// they were added, and a wait for one to arrive.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qor_test {

class LineRecorder {
public:
    void add(std::string line);
    std::vector<std::string> all() const;
    bool has(const std::string& line) const;
    // The lines that start with the prefix, with the prefix removed.
    std::vector<std::string> starting_with(const std::string& prefix) const;
    std::size_t count_starting_with(const std::string& prefix) const;
    // Waits until a line starting with the prefix has been added, at most `bound`.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds bound) const;
    // Waits until `count` lines starting with the prefix have been added, at most `bound`.
    bool wait_for_count(const std::string& prefix, std::size_t count, std::chrono::milliseconds bound) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable added;
    std::vector<std::string> lines;
};

}  // namespace qor_test
