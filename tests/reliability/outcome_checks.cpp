/*
 * Predicates that hold a code, message or reply against fixed sets and shapes, without asking
 * which call produced it. They keep no state between calls apart from the constant message set.
 */
#include "outcome_checks.h"

#include <set>

namespace reliability {

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, so it needs no length check.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_expected_code(int code) {
    return code == 0 || (code >= 1 && code <= 9) || code == -10001 || code == -10002 || code == -10004 ||
           code == -10005;
}

bool is_expected_message(const std::string& message) {
    static const std::set<std::string> exact = {
        "",
        // C interface
        "Key must be a valid value",
        "IP address must be a valid value",
        "The data or timeout has invalid value",
        "Invalid directory path",
        "The path you provide is not a directory",
        "Unable to create a directory",
        "Invalid log directory path",
        "The PosUsbConnector object is NULL",
        "The PosIpConnector object is NULL",
        "A transaction is already in flight",
        "The last transaction has not ended",
        "The PosUsbConnector or PosIpConnector object is NULL",
        // connectors
        "Unable to open USB serial port.",
        "Unable to read data.",
        "Unable to write data.",
        "Invalid hash.",
        "No USB device found.",
    };
    // These two messages carry varying detail after the prefix, so whatever follows it is
    // accepted.
    return exact.count(message) != 0 || starts_with(message, "Invalid IP address: ") ||
           starts_with(message, "Connection error. ");
}

bool is_simulator_reply(const std::string& reply) {
    // The prefix test comes first: it rules out an empty reply, on which back() would be
    // undefined.
    return starts_with(reply, "{\"status\":\"") && reply.find("\"request\":\"") != std::string::npos &&
           reply.back() == '}';
}

}  // namespace reliability
