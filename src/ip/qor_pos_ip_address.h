#pragma once
// The terminal address checks of the IP transport.

#include <string>

namespace qor_pos_ip {

// Whole-text ECMAScript patterns: four dotted decimal fields of 0..255 (one
// to three digits, leading zeros allowed), and eight groups of one to four
// lower-case hex digits (no "::" shorthand).
extern const std::string ipv4_pattern;
extern const std::string ipv6_pattern;

// Compiles both patterns now rather than at the first check, so that the
// first send after loading costs no more than the others. Called by the IP
// connector's init; any thread, any number of times.
void prepare_address_patterns();
// Whether the patterns have been compiled in this process.
bool address_patterns_prepared();

bool is_ip_v4(const std::string& address);
bool is_ip_v6(const std::string& address);
// is_ip_v4, and only if that fails, is_ip_v6.
bool is_ip_valid(const std::string& address);

}  // namespace qor_pos_ip
