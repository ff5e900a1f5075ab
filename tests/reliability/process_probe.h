#pragma once
// What the reliability tests read about their own process from /proc/self:
// threads, open descriptors and resident memory. A job of the library must
// leave all three where they were before it started.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace reliability {

std::size_t thread_count();      // entries of /proc/self/task
std::size_t descriptor_count();  // entries of /proc/self/fd
std::size_t resident_bytes();    // resident set size

// What each open descriptor refers to ("socket:[123]", "/tmp/x", ...), for
// the message of a failed descriptor check.
std::vector<std::string> descriptor_targets();

// Waits until the thread count is at most `expected`: timer threads are
// detached and end shortly after their job. Returns the last count seen.
std::size_t wait_for_thread_count(std::size_t expected, std::chrono::milliseconds bound);

// The same for descriptors (a connection the terminal still holds closes
// on its side a moment later).
std::size_t wait_for_descriptor_count(std::size_t expected, std::chrono::milliseconds bound);

// Joined lines, for messages.
std::string joined(const std::vector<std::string>& lines);

}  // namespace reliability
