#pragma once
// A failed call, told with its cause and what to try: the library's code and
// message (fixed texts), what it logged as the cause, the device, port or
// address concerned, and a hint.

#include <string>
#include <vector>

namespace qor_host {

struct FailureContext {
    bool ip = true;
    std::string address;  // ip: the terminal's address, as given
    std::string device;   // usb: the adapter the library takes, empty when none is found
    int timeout_ms = 0;
    std::vector<std::string> causes;  // the cause lines the library logged
};

// Writes the failure of `what` ("the transaction failed", ...) with its code
// and message, and then the lines that explain it, to standard error.
void report_failure(const std::string& what, int code, const std::string& message, const FailureContext& context);

// Writes the time-out, with what to check, to standard error.
void report_timeout(const FailureContext& context);

// The lines after the first: the causes, the place and the hint (tested).
std::vector<std::string> failure_details(int code, const std::string& message, const FailureContext& context);

}  // namespace qor_host
