#pragma once
// What the fuzz targets compare the library with: the reply rules, trimming
// and the address forms, written out plainly and independently of the
// library's own code (only the MD5 digest is shared).

#include <string>

namespace fuzz_model {

// Removes every character of `set` from both ends.
std::string trimmed(const std::string& text, const std::string& set);

// What a reply check passes on, given the received reply and the key: every
// reply is handed on once, as `passed` (empty: the check failed, which is
// also what a reply that is neither a status reply nor has a body "{" gets).
struct Verdict {
    std::string passed;
};
Verdict verdict(const std::string& reply, const std::string& key);

// Four dot-separated fields of one to three ASCII digits, each 0..255.
bool is_ipv4_text(const std::string& text);
// Eight colon-separated groups of one to four lower-case hex digits.
bool is_ipv6_text(const std::string& text);

}  // namespace fuzz_model
