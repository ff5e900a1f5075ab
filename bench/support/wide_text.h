#pragma once
// The exports take wide strings; the benches build them from byte strings.

#include <string>

namespace qor_bench {

std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* text);

}  // namespace qor_bench
