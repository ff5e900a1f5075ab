#pragma once
// The simulator's USB mode: the terminal on a pseudo-terminal that a private
// mount namespace lists as a supported USB adapter at /dev/ttyUSB0, and the
// host command run inside that namespace.

#include <ostream>
#include <string>

#include "simulator_options.h"

namespace qor_sim {

// Exit statuses of the USB mode other than the host command's own.
constexpr int EXIT_SETUP_FAILED = 125;    // not root, or the namespace or terminal could not be made
constexpr int EXIT_CANNOT_EXECUTE = 126;  // the host command exists but could not be run
constexpr int EXIT_NOT_FOUND = 127;       // the host command was not found

// Runs the host command beside the terminal and returns its exit status (128
// plus the signal number when a signal ended it). Call while the process has a
// single thread: it enters a mount namespace of its own.
int run_usb_mode(const Options& options, const std::string& program, std::ostream& log);

}  // namespace qor_sim
