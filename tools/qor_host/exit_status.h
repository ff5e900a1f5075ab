#pragma once
// Exit statuses of qor_host: each outcome a script may want to tell apart.

namespace qor_host {

enum ExitStatus : int {
    EXIT_OK = 0,              // the reply was printed
    EXIT_TERMINAL_ERROR = 1,  // the transport or the terminal failed (codes 1 to 9)
    EXIT_USAGE = 2,           // bad command line
    EXIT_TIMEOUT = 3,         // no reply within the time-out
    EXIT_NO_LIBRARY = 4,      // the library could not be loaded, or lacks an export
    EXIT_REFUSED = 5,         // the library refused a call (its own negative codes)
    EXIT_SIGNAL_BASE = 128,   // cancelled by a signal: 128 + its number (130 for Ctrl-C)
};

}  // namespace qor_host
