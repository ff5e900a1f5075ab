#pragma once
// What the shared helpers need from the operating system, one file per
// platform (platform_posix.cpp, platform_windows.cpp; CMake picks one).

#include <ctime>
#include <string>

namespace qor_platform {

// The calendar time in the local zone; false when it cannot be converted.
bool local_time(std::time_t when, std::tm& out);

// Appends the bytes to the file at path (UTF-8), creating it when missing:
// one open, write and close. Failures are silent.
void append_to_file(const std::string& path, const std::string& bytes);

}  // namespace qor_platform
