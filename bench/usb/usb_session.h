#pragma once
// The USB connector made through the exports, released at the end.

#include <stdexcept>
#include <string>

#include "qor_pos_sdk.h"
#include "terminal_stand_in.h"
#include "usb_mount_sandbox.h"
#include "support/signed_reply.h"
#include "wide_text.h"

namespace qor_bench {

// The tests' byte-per-unit texts (tests/support/wide_text.h).
using qor_test::narrow;
using qor_test::wide;

// The shared pseudo-terminal stand-in behind /dev/ttyUSB0 of a supported
// adapter (067b:2303), in the process's private /dev and /sys/class/tty.
struct PluggedTerminal {
    PluggedTerminal() {
        sandbox.add_device_link("ttyUSB0", terminal.slave_path());
        sandbox.add_usb_device("ttyUSB0", "067b", "2303");
    }
    qor_sandbox::UsbSandbox sandbox;  // throws std::runtime_error without the mount namespace
    qor_test::TerminalStandIn terminal;
};

class UsbSession {
public:
    UsbSession() {
        if (QOR_InitUsbConnection(wide(BENCH_KEY).c_str()) != 0) {
            throw std::runtime_error("QOR_InitUsbConnection failed: " + narrow(QOR_GetErrorMessage()));
        }
    }
    ~UsbSession() { QOR_ReleaseUsbConnection(); }
    UsbSession(const UsbSession&) = delete;
    UsbSession& operator=(const UsbSession&) = delete;
};

inline const char* usb_request() { return "{\"amount\":\"1.00\",\"type\":\"SALE\",\"id\":\"42\"}"; }
// The signed frame on the line: "@", 32 hex digits, the request.
inline std::size_t usb_frame_bytes() { return 33 + std::char_traits<char>::length(usb_request()); }

// Sends the request and takes it off the line; throws when that fails.
void send_and_take(qor_test::TerminalStandIn& terminal, int timeout_ms);

}  // namespace qor_bench
