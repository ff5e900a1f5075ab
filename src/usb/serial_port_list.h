#pragma once
// The system's list of serial ports, behind one seam: serial_port_list_posix.cpp
// (the serial library) and serial_port_list_windows.cpp (SetupAPI). Failures
// throw std::exception-derived errors whose what() is the platform's own text.

#include <cstddef>
#include <string>
#include <vector>

namespace qor_pos_usb {

// One serial port as the system lists it.
struct PortRecord {
    std::string port;         // the device path ("/dev/ttyUSB0", "COM3")
    std::string description;  // what the system calls the device
    std::string hardware_id;  // "USB VID:PID=067b:2303 ..." or "USB\VID_067B&PID_2303..."
};

// The ports the system lists now. Throws when the list cannot be had.
std::vector<PortRecord> list_serial_ports();

// Which form of each pair of supported_device_ids this platform's listing
// reports (0 Unix, 1 Windows): the one matched.
extern const std::size_t listed_id_form;

}  // namespace qor_pos_usb
