#pragma once
// What the shared helpers need from the operating system, one file per
// platform (platform_posix.cpp, platform_windows.cpp; CMake picks one).

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace qor_platform {

// The calendar time in the local zone; false when it cannot be converted.
bool local_time(std::time_t when, std::tm& out);

// Appends the bytes to the file at path (UTF-8), creating it when missing:
// one open, write and close. Failures are silent.
void append_to_file(const std::string& path, const std::string& bytes);

// Makes one directory (0750 less the umask on Unix). True when it was made
// or was there already (another thread may make it at the same moment).
bool make_directory(const std::filesystem::path& path);

// Whether this process may make files in the directory.
bool can_write_into(const std::filesystem::path& directory);

// Runs the callable on a new thread that nobody joins. Throws
// std::system_error when no thread can be started.
void start_detached_thread(std::function<void()> body);

}  // namespace qor_platform
