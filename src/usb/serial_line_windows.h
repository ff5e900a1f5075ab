#pragma once
// The serial line on Windows is a handle of the Win32 communications API:
// "\\.\COMn" at 115200 8N1 without flow control, RTS raised and DTR left as
// it was; reads return what came within a 300 ms window, writes are bounded
// to 10 s. Reachable here for the backend's tests.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "connector/bounds.h"
#include "usb/serial_line.h"

namespace qor_pos_usb {

// A failed Win32 call of the line or the port list: what() names the call
// and the error code, code() gives it.
class SerialLineError : public std::runtime_error {
public:
    SerialLineError(const std::string& call, DWORD code);
    DWORD code() const { return error_code; }

private:
    DWORD error_code;
};

// The read window and the write bound, as the Unix line settings have them.
constexpr DWORD READ_WINDOW_MS = 300;
inline DWORD write_bound_ms() { return static_cast<DWORD>(qor_pos_request::write_bound().count()); }
// How long past its own time-out a transfer may run before it is cancelled:
// a driver that lets the port's time-out pass (Wine's does, now and then)
// would otherwise hold the reading thread, and the host's wait, for good.
constexpr DWORD TRANSFER_GRACE_MS = 2000;

// "COM3" or "\\.\COM3" as the path CreateFileW takes ("\\.\COM3": ports
// above COM9 can be opened only this way).
std::wstring device_path_of(const std::string& port);

struct SerialLine::Platform {
    // One overlapped transfer, waited for; the port's time-outs bound it, and
    // TRANSFER_GRACE_MS past them it is cancelled. Returns the bytes moved.
    DWORD transfer(bool reading, void* buffer, DWORD size);
    std::shared_ptr<void> port_or_throw() const;
    // The open port's handle (null when closed), for settings the line does
    // not make; it stays owned by the line.
    HANDLE native_handle() const;

    // The handle is shared with the transfers in progress: close() cancels
    // them, and the handle is closed once the last of them has ended.
    mutable std::mutex mutex;  // guards port and look_ahead (not the transfers themselves)
    std::shared_ptr<void> port;
    std::optional<std::uint8_t> look_ahead;  // the byte wait_readable() took, until read
    std::string path;                        // as given to open(): "COM3"
};

}  // namespace qor_pos_usb
