#pragma once
// Signed frames as the terminal makes them: the terminal simulator's code,
// so that every test signs and checks frames the one way the simulator does.

#include <string>

namespace qor_test {

// 32 upper-case hex digits of MD5(text bytes followed by key bytes).
std::string checksum(const std::string& text, const std::string& key);

// "@" + checksum(body, key) + body.
std::string sign(const std::string& body, const std::string& key);

}  // namespace qor_test
