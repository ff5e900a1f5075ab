/*
 * Converts between byte and wide strings one character at a time.
 */
#include "support/wide_text.h"

namespace qor_bench {

std::wstring widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    // Going through unsigned char keeps 0xE9 as 0xE9, not a negative value.
    for (unsigned char c : text) wide += static_cast<wchar_t>(c);
    return wide;
}

std::string narrow(const wchar_t* text) {
    std::string bytes;
    if (text == nullptr) return bytes;
    for (; *text != L'\0'; ++text) bytes += static_cast<char>(*text);
    return bytes;
}

}  // namespace qor_bench
