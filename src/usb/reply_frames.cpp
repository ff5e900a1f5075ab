/*
 * Cuts text in two passes: split_stale_answers cuts at line ends, then hands each line to
 * split_at_signed_replies, so no reply is recognised across a line break.
 */
#include "usb/reply_frames.h"

#include <utility>

namespace qor_pos_usb {

namespace {

constexpr std::size_t hash_digits = 32;

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool signed_reply_begins_at(const std::string& text, std::size_t at) {
    // The size test needs 34 characters from `at` (for at = 5, a size of 39), which keeps the
    // indexing below in range.
    if (text[at] != '@' || text.size() < at + 1 + hash_digits + 1) return false;
    for (std::size_t i = at + 1; i <= at + hash_digits; ++i)
        if (!is_upper_hex(text[i])) return false;
    return text[at + 1 + hash_digits] == '{';
}

}  // namespace

std::vector<std::string> split_at_signed_replies(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    // Starts at 1 because a reply at index 0 would push an empty piece.
    for (std::size_t at = 1; at < text.size(); ++at) {
        if (!signed_reply_begins_at(text, at)) continue;
        pieces.push_back(text.substr(begin, at - begin));
        begin = at;
        at += hash_digits;  // no reply begins inside a hash
    }
    if (begin < text.size()) pieces.push_back(text.substr(begin));
    return pieces;
}

std::vector<std::string> split_stale_answers(const std::string& text) {
    std::vector<std::string> answers;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        for (std::string& piece : split_at_signed_replies(text.substr(begin, end - begin)))
            answers.push_back(std::move(piece));
        // In "A\r\nB" begin goes 0, 2, 3; the empty stretch at 2 yields no piece.
        begin = end + 1;
    }
    return answers;
}

}  // namespace qor_pos_usb
