#pragma once
// A text read from the line cut into the replies it holds. The line frames
// nothing: a terminal that answers twice, close together, leaves both
// answers in one read. Each signed reply begins with "@", its 32-digit
// hash and the "{" of its body, so a new reply begins wherever that comes.

#include <string>
#include <vector>

namespace qor_pos_usb {

// The pieces of `text`, in order: a new one begins at every "@" (other than
// the first character) followed by 32 upper-case hex digits and "{".
// Together they are the whole text; an empty text gives no piece.
std::vector<std::string> split_at_signed_replies(const std::string& text);

// The answers among stale bytes, which pile up while no read runs: each line
// (ended by CR or LF), and within a line each piece of
// split_at_signed_replies. Empty lines give no piece. A body laid out over
// several lines is cut apart here (and so fails any check).
std::vector<std::string> split_stale_answers(const std::string& text);

}  // namespace qor_pos_usb
