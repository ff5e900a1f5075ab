#pragma once
// The serial line on Unix is the serial library's port object: reachable here
// for the line settings and for tests that look at what the library holds.

#include <serial.h>

#include "usb/serial_line.h"

namespace qor_pos_usb {

// An object for no device is not opened by the library; 9600 and the zero
// time-outs are replaced by open() before the port opens.
struct SerialLine::Platform {
    serial::Serial port{"", 9600, serial::Timeout(), serial::eightbits, serial::parity_none,
                        serial::stopbits_one, serial::flowcontrol_none};
};

// 300 ms reads, 10 s writes, no inter-byte time-out, 115200 8N1, no flow control.
void configure_serial_port(serial::Serial* port);

}  // namespace qor_pos_usb
