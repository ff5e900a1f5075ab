/*
 * Keeps lines in one vector that threads append to and tests query or wait on. The queries work on
 * a copy taken under the mutex, so matching does not hold up a writer. The waits count in place
 * under the lock, again after each add that wakes them.
 */
#include "log_recorder.h"

#include <algorithm>

namespace qor_test {

namespace {

// compare stops at the line's end, so a line shorter than the prefix is simply unequal; an empty
// prefix matches every line.
bool starts_with(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void LineRecorder::add(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    }
    // Wakes all waiters, since each may wait for another prefix or count.
    added.notify_all();
}

std::vector<std::string> LineRecorder::all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

bool LineRecorder::has(const std::string& wanted) const {
    const auto copy = all();
    return std::find(copy.begin(), copy.end(), wanted) != copy.end();
}

std::vector<std::string> LineRecorder::starting_with(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : all()) {
        if (starts_with(line, prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
}

std::size_t LineRecorder::count_starting_with(const std::string& prefix) const { return starting_with(prefix).size(); }

bool LineRecorder::wait_for(const std::string& prefix, std::chrono::milliseconds bound) const {
    return wait_for_count(prefix, 1, bound);
}

bool LineRecorder::wait_for_count(const std::string& prefix, std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping, so lines added earlier count too.
    return added.wait_for(lock, bound, [&] {
        const auto found = std::count_if(lines.begin(), lines.end(),
                                         [&](const std::string& line) { return starts_with(line, prefix); });
        return static_cast<std::size_t>(found) >= count;
    });
}

}  // namespace qor_test
