/*
 * Converts between byte strings and wide strings one unit at a time, without decoding.
 */
#include "wide_text.h"

namespace qor_host {

std::wstring widen_bytes(const std::string& bytes) {
    std::wstring units;
    units.reserve(bytes.size());
    // Through unsigned char first: where char is signed, 0xE9 would otherwise widen to a negative
    // value.
    for (char byte : bytes) units.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    return units;
}

std::string narrow_units(const wchar_t* units) {
    std::string bytes;
    if (units == nullptr) return bytes;
    for (; *units != L'\0'; ++units) {
        const auto unit = static_cast<unsigned long>(*units);
        bytes.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return bytes;
}

}  // namespace qor_host
