#pragma once
// Texts as hosts hand them to the exports: one wide unit per byte (ASCII or
// Latin-1), and back.

#include <string>

namespace qor_test {

inline std::wstring wide(const std::string& text) {
    std::wstring out;
    for (const unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
    return out;
}

// The bytes of a wide text made only of units up to U+00FF; null gives "".
inline std::string narrow(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; p != nullptr && *p != L'\0'; ++p) out.push_back(static_cast<char>(*p));
    return out;
}

}  // namespace qor_test
