#pragma once
// The serial line on Unix: the serial library opens the port, sets the line
// and the modem lines up, flushes and closes it; reads and writes go through
// a descriptor of this file's own on the same device, waited on with poll().
// The library waits with select(), whose fd_set aborts a process that holds
// more than FD_SETSIZE descriptors, and its descriptor is not reachable.

#include <serial.h>

#include <atomic>

#include "usb/serial_line.h"

namespace qor_pos_usb {

// An object for no device is not opened by the library; 9600 and the zero
// time-outs are replaced by open() before the port opens.
struct SerialLine::Platform {
    serial::Serial port{"",
                        9600,
                        serial::Timeout(),
                        serial::eightbits,
                        serial::parity_none,
                        serial::stopbits_one,
                        serial::flowcontrol_none};
    // The descriptor that reads and writes (non-blocking), -1 when closed.
    // Atomic: close() may run on another thread than a read.
    std::atomic<int> data_fd{-1};
};

// 300 ms reads, 10 s writes, no inter-byte time-out, 115200 8N1, no flow control.
void configure_serial_port(serial::Serial* port);

}  // namespace qor_pos_usb
