#pragma once
// The `ports` command: the system's serial ports, each with its hardware id
// and whether it is a supported adapter. Listing ports is no export of the
// library, so this asks the serial library directly.

namespace qor_host {

// Prints one tab-separated line per port: device path, hardware id,
// description, "supported" or "unsupported". Returns the exit status.
int list_serial_ports();

}  // namespace qor_host
