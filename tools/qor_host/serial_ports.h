#pragma once
// The `ports` command: the system's serial ports, each with its hardware id
// and whether it is a supported adapter. Listing ports is no export of the
// library, so this asks the serial library directly.

#include <string>

namespace qor_host {

// Prints one tab-separated line per port: device path, hardware id,
// description, "supported" or "unsupported". Returns the exit status.
int list_serial_ports();

// The device of the first supported adapter, the one the library takes;
// empty when none is connected or the ports cannot be listed.
std::string first_supported_port();

}  // namespace qor_host
