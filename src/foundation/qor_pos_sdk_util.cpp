#include "foundation/qor_pos_sdk_util.h"

#include <chrono>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>

#include "foundation/platform.h"

namespace qor_pos_sdk_util {

namespace {
constexpr const char* LOG_STAMP_FORMAT = "%Y-%m-%d %H:%M:%S";
}  // namespace

namespace {
// Sizes out to the source's units and writes the low 8 bits of each; returns
// the OR of all units, whose bits above the low 8 are those lost. The loop
// runs over a known length without a branch, so the compiler can vectorise it.
std::uint32_t narrow_units(const wchar_t* source, std::string& out) {
    const std::size_t length = std::wcslen(source);
    out.resize(length);
    char* bytes = out.data();
    std::uint32_t all_bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Read as unsigned, so that negative units behave as large ones.
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): a wchar_t unit, not a char
        const auto unit = static_cast<std::uint32_t>(source[i]);
        all_bits |= unit;
        bytes[i] = static_cast<char>(unit & 0xFFu);
    }
    return all_bits;
}
}  // namespace

std::string wchar_to_string(const wchar_t* source) {
    std::string out;
    narrow_units(source, out);
    return out;
}

bool narrow_checked(const wchar_t* source, std::string& out) {
    if ((narrow_units(source, out) & ~0xFFu) == 0) return true;
    out.clear();
    return false;
}

bool is_narrowable(const wchar_t* source) {
    for (const wchar_t* p = source; *p != L'\0'; ++p) {
        if (static_cast<std::uint32_t>(*p) > 0xFFu) return false;
    }
    return true;
}

std::unique_ptr<wchar_t[]> alloc_memory_wchar_from_string(std::string text) {
    std::unique_ptr<wchar_t[]> out(new wchar_t[text.size() + 1]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Byte value to the unit of the same value: 0xE9 is U+00E9, not a sign-extended unit.
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
    out[text.size()] = L'\0';
    return out;
}

std::string timestamp_at(const char* format, std::time_t when) {
    std::tm local{};
    if (!qor_platform::local_time(when, local)) return std::string();
    char buffer[80] = {};
    // strftime leaves the buffer undefined when the text does not fit: give nothing then.
    if (std::strftime(buffer, sizeof buffer, format, &local) == 0) return std::string();
    return std::string(buffer);
}

std::string timestamp(const char* format) { return timestamp_at(format, std::time(nullptr)); }

std::string get_file_name_timestamp() { return timestamp("%Y-%m-%d-%HH"); }

std::string log_timestamp() { return timestamp(LOG_STAMP_FORMAT); }

std::string log_file_name_at(std::time_t when) { return "QOR-POS-LOG-" + timestamp_at("%Y-%m-%d-%HH", when) + ".txt"; }

std::string log_file_name() { return log_file_name_at(std::time(nullptr)); }

namespace {
// One lock around reading the clock and writing the line: lines from any
// threads reach their files whole and in the order of their stamps.
std::mutex& log_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller holds log_file_mutex().
void append_line_locked(const std::string& path, const std::string& line) { qor_platform::append_to_file(path, line); }

std::string log_line_at(std::time_t when, const std::string& message) {
    return timestamp_at(LOG_STAMP_FORMAT, when) + ": " + message + "\n";
}
}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the utilities' interface takes copies
void log_file(std::string path, std::string message) {
    std::lock_guard<std::mutex> lock(log_file_mutex());
    append_line_locked(path, log_line_at(std::time(nullptr), message));
}

void log_in_directory(const std::string& directory, const std::string& message) {
    std::lock_guard<std::mutex> lock(log_file_mutex());
    // One clock reading names the file and stamps the line.
    const std::time_t now = std::time(nullptr);
    append_line_locked(directory + file_divider() + log_file_name_at(now), log_line_at(now, message));
}

void sleep(std::uint32_t milliseconds) {
    if (milliseconds == 0) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds) * 1000000));
}

}  // namespace qor_pos_sdk_util
