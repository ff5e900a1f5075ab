/*
 * Judges replies and address texts by plain string handling, with no state kept between calls. A
 * reply is trimmed, then matched as a status text or cut at its first brace into hash and body; an
 * address is split at its separator and checked field by field.
 */
#include "reference_model.h"

#include <vector>

#include "signing.h"

namespace fuzz_model {

namespace {

// Keeps empty fields, so n separators give n + 1 fields: "1..2.3" yields "1", "", "2", "3".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields(1);
    for (const char c : text) {
        if (c == separator) {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// True for an empty text, so callers test for emptiness themselves.
bool all_of(const std::string& text, bool (*accepted)(char)) {
    for (const char c : text)
        if (!accepted(c)) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

// Text made up wholly of `set` characters ends with begin == end and gives "".
std::string trimmed(const std::string& text, const std::string& set) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && set.find(text[begin]) != std::string::npos) ++begin;
    while (end > begin && set.find(text[end - 1]) != std::string::npos) --end;
    return text.substr(begin, end - begin);
}

Verdict verdict(const std::string& reply, const std::string& key) {
    Verdict result;
    const std::string text = trimmed(reply, " \t\n\r");
    if (text == "OK" || text == "TTM:CONNECTED" || text == "TTM:DISCONNECT" || text.rfind("<?xml", 0) == 0) {
        result.passed = text;
        return result;
    }
    // With "@ab{}" the brace is at 3, giving hash "ab" and body "{}".
    const std::size_t brace = text.find('{');
    if (brace == std::string::npos) return result;
    // The first character leads the hash and is not looked at.
    const std::string hash = brace == 0 ? text.substr(1) : text.substr(1, brace - 1);
    const std::string body = text.substr(brace);
    if (!hash.empty() && hash == qor_test::checksum(body, key)) result.passed = body;
    return result;
}

bool is_ipv4_text(const std::string& text) {
    const std::vector<std::string> fields = split(text, '.');
    if (fields.size() != 4) return false;
    for (const std::string& field : fields) {
        // Must precede std::stoi, which throws on non-numeric text; three digits cannot overflow
        // it.
        if (field.empty() || field.size() > 3 || !all_of(field, is_digit)) return false;
        if (std::stoi(field) > 255) return false;
    }
    return true;
}

bool is_ipv6_text(const std::string& text) {
    // "::1" gives only three groups, so shorthand is refused.
    const std::vector<std::string> groups = split(text, ':');
    if (groups.size() != 8) return false;
    for (const std::string& group : groups) {
        if (group.empty() || group.size() > 4 || !all_of(group, is_lower_hex)) return false;
    }
    return true;
}

}  // namespace fuzz_model
