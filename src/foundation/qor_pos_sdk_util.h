#pragma once
// Shared helpers: wide/narrow conversion, time stamps, hourly log files, sleep.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace qor_pos_sdk_util {

// One unit to one byte: keeps the low 8 bits of each unit. The source must not be null.
std::string wchar_to_string(const wchar_t* source);

// True when every unit of the (non-null) source is U+0000..U+00FF, so that
// wchar_to_string loses nothing.
bool is_narrowable(const wchar_t* source);

// Both in one pass: true with out = wchar_to_string(source) when
// is_narrowable(source) holds; false with out empty otherwise.
bool narrow_checked(const wchar_t* source, std::string& out);

// One byte to one unit of the same value (0xE9 gives U+00E9), NUL-terminated.
std::unique_ptr<wchar_t[]> alloc_memory_wchar_from_string(std::string text);

// Each platform's answers live in its own file (platform_posix.cpp, platform_windows.cpp).
bool is_windows();
bool is_unix();

// The current local time formatted with strftime (at most 79 characters).
std::string timestamp(const char* format);
// The same for a given calendar time: the seam the tests use.
std::string timestamp_at(const char* format, std::time_t when);

std::string get_file_name_timestamp();  // "%Y-%m-%d-%HH"
std::string log_timestamp();            // "%Y-%m-%d %H:%M:%S"
std::string log_file_name();            // "QOR-POS-LOG-" + file-name time stamp + ".txt"
std::string log_file_name_at(std::time_t when);
std::string file_divider();  // "/", on Windows "\\"

// Appends "<log time stamp>: <message>\n" to the file at path (one open, write
// and close per line). A new file is made 0640 (less the umask); a symbolic
// link in the file's place is not followed. Failures lose the line silently.
void log_file(std::string path, std::string message);
// The same into the hourly file in directory: one clock reading gives both the
// file name and the stamp, and lines are written in the order of their stamps.
void log_in_directory(const std::string& directory, const std::string& message);

void sleep(std::uint32_t milliseconds);

}  // namespace qor_pos_sdk_util
