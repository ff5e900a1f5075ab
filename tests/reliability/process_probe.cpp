#include "process_probe.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "eventually.h"

namespace reliability {

namespace {

// Entries of a /proc directory, without "." and "..". The directory's own
// descriptor is among /proc/self/fd while it is listed; it is counted every
// time, so counts stay comparable.
std::vector<std::string> entries_of(const char* directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory);
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    return names;
}

template <typename Count>
std::size_t wait_until_at_most(Count count, std::size_t expected, std::chrono::milliseconds bound) {
    std::size_t seen = 0;
    qor_test::eventually(
        [&] {
            seen = count();
            return seen <= expected;
        },
        bound, std::chrono::milliseconds(20));
    return seen;
}

}  // namespace

std::size_t thread_count() {
    // A sanitizer runtime starts a helper thread of its own with the first
    // thread the process makes. Make one first, so that the helper is
    // counted in every baseline and not taken for a thread left behind.
    static const bool runtime_settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_settled;
    return entries_of("/proc/self/task").size();
}

std::size_t descriptor_count() { return entries_of("/proc/self/fd").size(); }

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total_pages = 0;
    std::size_t resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::vector<std::string> descriptor_targets() {
    std::vector<std::string> targets;
    for (const std::string& name : entries_of("/proc/self/fd")) {
        char target[512] = {};
        const std::string link = "/proc/self/fd/" + name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        targets.push_back(name + " -> " + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?"));
    }
    return targets;
}

std::size_t wait_for_thread_count(std::size_t expected, std::chrono::milliseconds bound) {
    return wait_until_at_most(thread_count, expected, bound);
}

std::size_t wait_for_descriptor_count(std::size_t expected, std::chrono::milliseconds bound) {
    return wait_until_at_most(descriptor_count, expected, bound);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

}  // namespace reliability
