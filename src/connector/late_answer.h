#pragma once
// What both transports do alike with an answer that is not the reply of the
// request in flight: the line that logs it, kept short whatever the peer
// sent, and which answers are worth handing up as late ones.

#include <cstddef>
#include <string>

namespace qor {

// The most of a late answer's text that its log line keeps.
constexpr std::size_t LATE_LINE_TEXT_CAP = 4096;

// "Late reply (signature valid), not delivered: " or "Late reply (check
// failed), not delivered: ", then the answer as it came: whole up to
// LATE_LINE_TEXT_CAP bytes, else its first LATE_LINE_TEXT_CAP bytes followed
// by " ... (<length> bytes)".
std::string late_reply_line(bool valid, const std::string& answer);

// Whether a text that passed the reply check is a signed reply's body rather
// than a status reply passed through unchecked: a signed body begins with
// its "{", and no status reply does.
bool is_signed_body(const std::string& verified);

}  // namespace qor
