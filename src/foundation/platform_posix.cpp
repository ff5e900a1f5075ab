// The shared helpers on Unix.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/platform.h"
#include "foundation/qor_pos_sdk_util.h"
#include "foundation/wide_path.h"

namespace qor_pos_sdk_util {

bool is_windows() { return false; }
bool is_unix() { return true; }
std::string file_divider() { return "/"; }

bool path_from_wide(const wchar_t* text, std::filesystem::path& out) {
    out.clear();
    std::string name;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): a wchar_t unit, not a char
        const auto unit = static_cast<std::uint32_t>(*p);
        if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) return false;
        if (unit < 0x80) {
            name.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            name.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            name.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else if (unit < 0x10000) {
            name.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            name.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            name.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            name.push_back(static_cast<char>(0xF0 | (unit >> 18)));
            name.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
            name.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            name.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    // Unix paths are bytes: the UTF-8 form is the name on disk.
    out = std::filesystem::path(std::move(name));
    return true;
}

}  // namespace qor_pos_sdk_util

namespace qor_platform {

bool local_time(std::time_t when, std::tm& out) {
    // localtime_r reads the zone settings that tzset loads; load them once,
    // before any two threads can ask at the same time.
    static std::once_flag zone_loaded;
    std::call_once(zone_loaded, [] { ::tzset(); });
    return ::localtime_r(&when, &out) != nullptr;
}

void append_to_file(const std::string& path, const std::string& bytes) {
    // A symbolic link planted in the file's place is not followed: the line is
    // lost then, as it is when the file cannot be opened or written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

bool make_directory(const std::filesystem::path& path) { return ::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST; }

bool can_write_into(const std::filesystem::path& directory) { return ::access(directory.c_str(), W_OK | X_OK) == 0; }

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace qor_platform
