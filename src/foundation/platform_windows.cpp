// The shared helpers on Windows.

#include <windows.h>
#include <io.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "foundation/platform.h"
#include "foundation/qor_pos_sdk_util.h"
#include "foundation/wide_path.h"

namespace qor_pos_sdk_util {

bool is_windows() { return true; }
bool is_unix() { return false; }
std::string file_divider() { return "\\"; }

bool path_from_wide(const wchar_t* text, std::filesystem::path& out) {
    out.clear();
    // UTF-16: a high surrogate must be followed by a low one, and a low one
    // must follow a high one; anything else is no name Windows can store.
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        const auto unit = static_cast<std::uint16_t>(*p);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const auto next = static_cast<std::uint16_t>(p[1]);
            if (next < 0xDC00 || next > 0xDFFF) return false;
            ++p;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    out = std::filesystem::path(std::wstring(text));
    return true;
}

}  // namespace qor_pos_sdk_util

namespace qor_platform {

bool local_time(std::time_t when, std::tm& out) {
    // localtime_s reads the zone settings that _tzset loads; load them once,
    // before any two threads can ask at the same time.
    static std::once_flag zone_loaded;
    std::call_once(zone_loaded, [] { ::_tzset(); });
    return ::localtime_s(&out, &when) == 0;
}

namespace {

// The UTF-16 form of a UTF-8 path; empty when the bytes are no UTF-8.
std::wstring wide_of(const std::string& path) {
    if (path.empty()) return std::wstring();
    const int size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (size <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(), size);
    return wide;
}

}  // namespace

void append_to_file(const std::string& path, const std::string& bytes) {
    const std::wstring wide = wide_of(path);
    if (wide.empty()) return;
    // FILE_APPEND_DATA alone: every write goes to the end of the file, also
    // when another process appends to it at the same time.
    HANDLE file = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) break;
        data += written;
        left -= written;
    }
    ::CloseHandle(file);
}

bool make_directory(const std::filesystem::path& path) {
    return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool can_write_into(const std::filesystem::path& directory) {
    // Windows keeps no execute right on directories: writable is enough.
    return ::_waccess(directory.c_str(), 2) == 0;
}

namespace {

DWORD WINAPI run_detached(void* argument) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return 0;
}

}  // namespace

// A thread of Windows' own rather than a detached std::thread: winpthreads
// (mingw-w64 10) now and then loses a thread that is detached as it starts,
// which then never runs.
void start_detached_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const HANDLE thread = ::CreateThread(nullptr, 0, &run_detached, owned.get(), 0, nullptr);
    if (thread == nullptr) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateThread");
    }
    owned.release();  // the thread owns it now
    ::CloseHandle(thread);
}

}  // namespace qor_platform
