#pragma once
// The USB connector made through the exports, released at the end.

#include <stdexcept>
#include <string>

#include "qor_pos_sdk.h"
#include "support/signed_reply.h"
#include "support/wide_text.h"

namespace qor_bench {

class UsbSession {
public:
    UsbSession() {
        if (QOR_InitUsbConnection(widen(BENCH_KEY).c_str()) != 0) {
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
void send_and_take(int master, int timeout_ms);

}  // namespace qor_bench
