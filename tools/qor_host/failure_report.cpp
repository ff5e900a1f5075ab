/*
 * Turns an error code, the library's message and a FailureContext into lines on standard error
 * that explain a failed call. report_failure prints the code and message, then the lines from
 * failure_details: the logged causes first, then what place_and_hint chooses. The code picks the
 * case, and for code 4 the wording of the message decides further, so that choice depends on the
 * library keeping the function names in its texts. report_timeout stands apart and branches on
 * context.ip.
 */
#include "failure_report.h"

#include <cstdio>

namespace qor_host {
namespace {

bool holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The connection errors (code 4) of the reply side name the call on this
// machine's port 9005; the others concern the request to port 9002.
bool is_reply_side(const std::string& message) {
    // One match is enough. A message that names none of these, for example one about connect(),
    // counts as the request side.
    return holds(message, "bind()") || holds(message, "listen()") || holds(message, "accept()") ||
           holds(message, "server_fd") || holds(message, "setsockopt()");
}

// Gives a full statement for a line of its own, whereas device_name gives a noun phrase to be used
// inside a hint.
std::string device_or_none(const FailureContext& context) {
    return context.device.empty() ? std::string("no supported adapter is connected now")
                                  : "the adapter the library takes is " + context.device;
}

// With no device known, the hint for code 1 reads "may open the adapter's device (qor_host
// ports)", which leads the user to the command that lists the ports.
std::string device_name(const FailureContext& context) {
    return context.device.empty() ? std::string("the adapter's device (qor_host ports)") : context.device;
}

// Shown for code 7. The text describes the library's own address check, so it has to change
// together with that check.
const char* const kAcceptedForms =
    "the library takes IPv4 as four decimal fields (192.168.1.50) or IPv6 as eight groups of lower-case "
    "hexadecimal digits (fe80:0:0:0:0:0:0:1): no blanks, host names, \"::\" shorthand, brackets or upper case";

// Appends one or two lines for a code it knows and none for others, in which case the report ends
// after the message and the causes. It must not clear `lines`, because failure_details has already
// put the causes there.
void place_and_hint(int code, const std::string& message, const FailureContext& context,
                    std::vector<std::string>& lines) {
    // Shared by codes 4 and 5, but built for every code, even when no address was given.
    const std::string terminal = "the terminal at " + context.address + " port 9002";
    switch (code) {
    case 1:
        lines.push_back(device_or_none(context));
        lines.push_back("try: check that this user may open " + device_name(context) +
                        " (ls -l shows its group, usually dialout: adduser $USER dialout, then log in again) "
                        "and that no other program holds it (fuser -v " +
                        device_name(context) + ")");
        return;
    case 2:
    case 3:
        lines.push_back(device_or_none(context));
        lines.push_back("try: check the adapter and its cable (was it unplugged?), then send again");
        return;
    case 9:
        lines.push_back(
            "try: connect the terminal's USB adapter; 'qor_host ports' lists the serial ports and "
            "which of them are supported adapters");
        return;
    case 4:
        // Code 4 covers three situations that only the message tells apart: an address the system
        // rejects, the reply side and the request side. The last is the fallback, so an unfamiliar
        // message is explained as trouble reaching port 9002.
        if (holds(message, "inet_pton()")) {
            lines.push_back("the address \"" + context.address +
                            "\" passes the text check, but the system does not take it");
            lines.push_back("try: write each field without leading zeros (10.0.0.1, not 010.0.0.1)");
        } else if (is_reply_side(message)) {
            lines.push_back("on this machine's port 9005, where the terminal's reply arrives");
            // Only bind() suggests that the port is already held; the other reply-side calls get
            // the general hint.
            lines.push_back(holds(message, "bind()")
                                ? "try: another program holds port 9005 (ss -ltnp 'sport = :9005' shows it); "
                                  "stop it, or run the till and the simulator in a network namespace"
                                : "try: check that this program may listen on port 9005 (firewall, limits)");
        } else {
            lines.push_back(terminal);
            lines.push_back(
                "try: check that the terminal (or the simulator) runs and listens at that address, "
                "and that port 9002 is reachable from here (network, firewall)");
        }
        return;
    case 5:
        lines.push_back(terminal);
        lines.push_back("try: check the network to the terminal; the request was not sent whole");
        return;
    case 6:
        lines.push_back("the terminal's reply connection to this machine's port 9005 closed before any data");
        lines.push_back("try: check the terminal's state and send again");
        return;
    case 7:
        // The quotes make a leading or trailing blank visible, which is one of the things the
        // accepted forms exclude.
        lines.push_back("the address given was \"" + context.address + "\"");
        lines.push_back(std::string("try: ") + kAcceptedForms);
        return;
    case 8:
        lines.push_back("the reply's signature does not match the key given with --key");
        lines.push_back(
            "try: check that the terminal and this program use the same key: keys may differ "
            "(they are compared byte for byte, case and blanks included)");
        return;
    case -10001:
        // One code stands for several arguments, so the hint lists them all.
        lines.push_back("try: give a non-empty key, address and request, and a time-out of at least 1 ms");
        return;
    case -10002: lines.push_back("try: name a directory that this user may create or write into"); return;
    default: return;
    }
}

}  // namespace

std::vector<std::string> failure_details(int code, const std::string& message, const FailureContext& context) {
    std::vector<std::string> lines;
    for (const std::string& cause : context.causes) lines.push_back("the library logged: " + cause);
    place_and_hint(code, message, context, lines);
    return lines;
}

void report_failure(const std::string& what, int code, const std::string& message, const FailureContext& context) {
    std::fprintf(stderr, "qor_host: %s: error %d: %s\n", what.c_str(), code, message.c_str());
    // For code 6 with one logged cause the user sees four lines in all: code and message, cause,
    // place, hint.
    for (const std::string& line : failure_details(code, message, context))
        std::fprintf(stderr, "qor_host: %s\n", line.c_str());
}

// Both texts say that the request went out, so call this only when sending succeeded and the wait
// ran out. The causes in the context are not printed.
void report_timeout(const FailureContext& context) {
    std::fprintf(stderr, "qor_host: no reply within %d ms\n", context.timeout_ms);
    if (context.ip) {
        std::fprintf(stderr,
                     "qor_host: the request reached %s port 9002; the reply comes to this machine's port 9005\n"
                     "qor_host: try: check that the terminal answers and can reach port 9005 here (firewall), "
                     "or give it longer with --timeout\n",
                     context.address.c_str());
    } else {
        std::fprintf(stderr,
                     "qor_host: the request was written to %s\n"
                     "qor_host: try: check that the terminal answers on the serial line, or give it longer with "
                     "--timeout\n",
                     context.device.empty() ? "the adapter" : context.device.c_str());
    }
}

}  // namespace qor_host
