#pragma once
// Texts between the command line and the library's wide strings.
//
// Each byte becomes the unit of the same value (0xE9 gives U+00E9), and back:
// the library narrows each unit to its low byte, so the terminal receives
// exactly the bytes given on the command line, whatever their encoding, and
// the reply's bytes reach standard output unchanged. No locale is involved.

#include <string>

namespace qor_host {

std::wstring widen_bytes(const std::string& bytes);

// Units above U+00FF (the library never returns them) become '?'.
std::string narrow_units(const wchar_t* units);

}  // namespace qor_host
