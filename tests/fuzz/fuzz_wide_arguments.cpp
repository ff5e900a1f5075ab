// The exports' wide-string arguments with arbitrary 32-bit units: null and
// empty texts, units above U+00FF, negative units, surrogates. Each export
// answers exactly what a plain model of its argument rules says, records
// the matching code and message, and never lets anything escape.
//
// Input: [export] [text A descriptor] [text B descriptor] [time-out] [units...]
// A descriptor's high bit makes the text a null pointer; its low 7 bits are
// the text's length in units, taken 4 bytes each from the rest.
//
// The sends go to 127.0.0.1, where nothing listens: run this target in a
// network namespace of its own with only loopback (scripts/run-fuzz.sh does),
// where every other address is unreachable at once.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "qor_pos_sdk.h"
#include "reference_model.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const char* g_root = nullptr;  // scratch directory for log directories

// A text as the host passes it: null, or NUL-terminated units.
struct WideArgument {
    bool null = false;
    std::vector<wchar_t> units;  // with the terminating NUL
    const wchar_t* get() const { return null ? nullptr : units.data(); }
};

WideArgument take_text(std::uint8_t descriptor, const std::uint8_t*& cursor, const std::uint8_t* end) {
    WideArgument text;
    text.null = (descriptor & 0x80) != 0;
    for (unsigned i = 0; i < (descriptor & 0x7Fu); ++i) {
        std::int32_t unit = 0;
        const std::size_t left = static_cast<std::size_t>(end - cursor);
        std::memcpy(&unit, cursor, std::min<std::size_t>(4, left));
        cursor += std::min<std::size_t>(4, left);
        text.units.push_back(static_cast<wchar_t>(unit));
    }
    text.units.push_back(L'\0');
    return text;
}

// The units up to the first NUL, as the library sees them.
std::vector<std::uint32_t> units_of(const WideArgument& text) {
    std::vector<std::uint32_t> units;
    if (text.null) return units;
    for (const wchar_t unit : text.units) {
        if (unit == L'\0') break;
        units.push_back(static_cast<std::uint32_t>(unit));
    }
    return units;
}

// Non-null, non-empty, every unit U+0000..U+00FF.
bool is_valid(const WideArgument& text) {
    const std::vector<std::uint32_t> units = units_of(text);
    if (text.null || units.empty()) return false;
    for (const std::uint32_t unit : units)
        if (unit > 0xFF) return false;
    return true;
}

std::string narrowed(const WideArgument& text) {
    std::string bytes;
    for (const std::uint32_t unit : units_of(text)) bytes.push_back(static_cast<char>(unit));
    return bytes;
}

std::string error_message() {
    const wchar_t* message = QOR_GetErrorMessage();
    FUZZ_CHECK(message != nullptr, "null message");
    std::string bytes;
    for (const wchar_t* p = message; *p != L'\0'; ++p) {
        FUZZ_CHECK(static_cast<std::uint32_t>(*p) <= 0xFF, "message unit above U+00FF");
        bytes.push_back(static_cast<char>(*p));
    }
    return bytes;
}

void expect_outcome(int result, int expected_result, int expected_code, const std::string& expected_message,
                    const char* what) {
    const int code = QOR_GetErrorCode();
    const std::string message = error_message();
    FUZZ_CHECK(result == expected_result, "%s returned %d, expected %d", what, result, expected_result);
    FUZZ_CHECK(code == expected_code, "%s recorded %d, expected %d (%s)", what, code, expected_code, message.c_str());
    FUZZ_CHECK(message == expected_message, "%s recorded \"%s\", expected \"%s\"", what, message.c_str(),
               expected_message.c_str());
}

void fresh_ip_connector(const wchar_t* address) {
    QOR_ReleaseUsbConnection();
    FUZZ_CHECK(QOR_InitIpConnection(address, L"fuzz-key") == 0, "set-up failed");
}

const char* const kBadKey = "Key must be a valid value";
const char* const kBadAddress = "IP address must be a valid value";
const char* const kBadRequest = "The data or timeout has invalid value";

// The outcome of a send to an address the connector checks itself.
void check_send_to(const WideArgument& address) {
    if (!is_valid(address)) return;  // refused by the Init export, covered above
    fresh_ip_connector(address.get());
    FUZZ_CHECK(QOR_SendDataByIp(L"{\"fuzz\":1}", 1000) == 0, "send export failed");
    const std::string text = narrowed(address);
    const int code = QOR_GetErrorCode();
    const std::string message = error_message();
    if (fuzz_model::is_ipv4_text(text) || fuzz_model::is_ipv6_text(text)) {
        // Nothing answers in this namespace: refused, unreachable, or a text
        // the socket layer does not take.
        FUZZ_CHECK(code == 4 && message.rfind("Connection error. ", 0) == 0, "send to \"%s\": %d %s", text.c_str(),
                   code, message.c_str());
    } else {
        FUZZ_CHECK(code == 7 && message == "Invalid IP address: " + text, "send to \"%s\": %d %s", text.c_str(), code,
                   message.c_str());
    }
    FUZZ_CHECK(QOR_WaitForResponse()[0] == L'\0', "a failed send left something to wait for");
}

// The UTF-8 length of the name, or -1 when a unit is no Unicode scalar value.
long utf8_length(const std::vector<std::uint32_t>& units) {
    long length = 0;
    for (const std::uint32_t unit : units) {
        if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) return -1;
        length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit < 0x10000 ? 3 : 4;
    }
    return length;
}

void check_log_directory(const WideArgument& name) {
    fresh_ip_connector(L"127.0.0.1");
    // One level below the scratch root: a "/" in the name becomes "_".
    std::vector<std::uint32_t> units = units_of(name);
    for (std::uint32_t& unit : units)
        if (unit == '/') unit = '_';
    std::vector<wchar_t> path;
    for (const char* p = g_root; *p != '\0'; ++p) path.push_back(static_cast<wchar_t>(*p));
    path.push_back(L'/');
    for (const std::uint32_t unit : units) path.push_back(static_cast<wchar_t>(unit));
    path.push_back(L'\0');

    const long length = utf8_length(units);
    const bool usable = length >= 0 && length <= 255;
    const int result = QOR_SetLogDirectoryPath(path.data());
    if (usable) {
        expect_outcome(result, 0, 0, "", "QOR_SetLogDirectoryPath");
    } else {
        expect_outcome(result, -1, -10002, "Invalid log directory path", "QOR_SetLogDirectoryPath");
    }
    FUZZ_CHECK(QOR_RemoveLogDirectoryPath() == 0, "remove failed");
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(g_root, ignored)) fs::remove_all(entry.path(), ignored);
}

// Refuses to run where a send could reach a real network.
bool only_loopback() {
    std::ifstream devices("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    bool loopback = false;
    while (std::getline(devices, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        ++interfaces;
        loopback = loopback || name == "lo";
    }
    return interfaces == 1 && loopback;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!only_loopback()) {
        std::fprintf(stderr,
                     "fuzz_wide_arguments: run it in a network namespace with only loopback "
                     "(unshare --net), as scripts/run-fuzz.sh does\n");
        std::exit(2);
    }
    // Removed at exit, with the other statics.
    static const qor_test::TempDir root{"qor-fuzz-logs-"};
    static const std::string root_text = root.path.string();
    g_root = root_text.c_str();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t choice = data[0] % 6;
    const std::uint8_t* cursor = data + 4;
    const std::uint8_t* end = data + size;
    const WideArgument a = take_text(data[1], cursor, end);
    const WideArgument b = take_text(data[2], cursor, end);
    const int timeout = static_cast<std::int8_t>(data[3]) * 37;

    switch (choice) {
    case 0: {
        QOR_ReleaseUsbConnection();
        const int result = QOR_InitIpConnection(a.get(), b.get());
        if (!is_valid(a)) {
            expect_outcome(result, -1, -10001, kBadAddress, "QOR_InitIpConnection");
        } else if (!is_valid(b)) {
            expect_outcome(result, -1, -10001, kBadKey, "QOR_InitIpConnection");
        } else {
            expect_outcome(result, 0, 0, "", "QOR_InitIpConnection");
        }
        break;
    }
    case 1: {
        const int result = QOR_InitUsbConnection(a.get());
        if (is_valid(a)) {
            expect_outcome(result, 0, 0, "", "QOR_InitUsbConnection");
        } else {
            expect_outcome(result, -1, -10001, kBadKey, "QOR_InitUsbConnection");
        }
        QOR_ReleaseUsbConnection();
        break;
    }
    case 2: {
        fresh_ip_connector(L"127.0.0.1");
        const int result = QOR_UpdateKey(a.get());
        if (is_valid(a)) {
            expect_outcome(result, 0, 0, "", "QOR_UpdateKey");
        } else {
            expect_outcome(result, -1, -10001, kBadKey, "QOR_UpdateKey");
        }
        break;
    }
    case 3: {
        fresh_ip_connector(L"127.0.0.1");
        const int result = QOR_UpdateIpAddress(a.get());
        if (is_valid(a)) {
            expect_outcome(result, 0, 0, "", "QOR_UpdateIpAddress");
            check_send_to(a);
        } else {
            expect_outcome(result, -1, -10001, kBadAddress, "QOR_UpdateIpAddress");
        }
        break;
    }
    case 4: {
        fresh_ip_connector(L"127.0.0.1");
        const int result = QOR_SendDataByIp(a.get(), timeout);
        if (!is_valid(a) || timeout < 1) {
            expect_outcome(result, -1, -10001, kBadRequest, "QOR_SendDataByIp");
        } else {
            // Nothing listens on 127.0.0.1:9002 here.
            FUZZ_CHECK(result == 0 && QOR_GetErrorCode() == 4, "send: %d, code %d", result, QOR_GetErrorCode());
        }
        FUZZ_CHECK(QOR_WaitForResponse()[0] == L'\0', "nothing was in flight");
        break;
    }
    default: check_log_directory(a); break;
    }
    return 0;
}
