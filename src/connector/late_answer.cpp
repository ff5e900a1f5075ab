#include "connector/late_answer.h"

namespace qor {

std::string late_reply_line(bool valid, const std::string& answer) {
    std::string line =
        valid ? "Late reply (signature valid), not delivered: " : "Late reply (check failed), not delivered: ";
    if (answer.size() <= LATE_LINE_TEXT_CAP) {
        return line + answer;
    }
    // A peer may flood the port with megabytes before every request: the
    // log keeps the head of each, and how long it was.
    line.append(answer, 0, LATE_LINE_TEXT_CAP);
    line += " ... (" + std::to_string(answer.size()) + " bytes)";
    return line;
}

bool is_signed_body(const std::string& verified) { return !verified.empty() && verified.front() == '{'; }

}  // namespace qor
