#pragma once
// Linux refuses the modem-control requests on a pseudo-terminal (ENOTTY),
// so the serial library could not raise RTS on the stand-in's line. This
// test executable defines ioctl itself: for pseudo-terminal slaves it
// answers TIOCMBIS, TIOCMBIC and TIOCMGET from a simulated set of modem
// lines and records every such call; everything else goes to the C library.

#include <vector>

namespace usb_test {

struct ModemCall {
    unsigned long request;  // TIOCMBIS, TIOCMBIC or TIOCMGET
    int lines;              // the TIOCM_* bits passed (TIOCMGET: those returned)
};

std::vector<ModemCall> modem_calls();
void clear_modem_calls();  // also drops every simulated line

}  // namespace usb_test
