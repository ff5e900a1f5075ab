#pragma once
// Linux refuses the modem-control requests on a pseudo-terminal (ENOTTY),
// so the serial library could not raise RTS on the stand-in's line. The USB
// test executables link the modem-line shim (tools/terminal_simulator/
// modem_lines_shim.c), which answers them from simulated lines; this records
// every such call.

#include <vector>

namespace usb_test {

struct ModemCall {
    unsigned long request;  // TIOCMBIS, TIOCMBIC, TIOCMGET or TIOCMSET
    int lines;              // the TIOCM_* bits passed (TIOCMGET: those returned)
};

std::vector<ModemCall> modem_calls();
void clear_modem_calls();  // also drops every simulated line

}  // namespace usb_test
