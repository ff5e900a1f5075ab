#pragma once
// The terminal's serial line on Windows, through the Win32 communications
// API: "\\.\COMn" at 115200 8N1 without flow control, RTS raised and DTR left
// as it was; reads that return what came within a 300 ms window, writes
// bounded to 10 s. Failures throw SerialLineError with the Win32 error code.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor_pos_usb_win32 {

class SerialLineError : public std::runtime_error {
public:
    SerialLineError(const std::string& call, DWORD code);
    DWORD code() const { return error_code; }

private:
    DWORD error_code;
};

// The read window and the write bound, as the Unix line settings have them.
constexpr DWORD READ_WINDOW_MS = 300;
constexpr DWORD WRITE_BOUND_MS = 10000;
// How long past its own time-out a transfer may run before it is cancelled:
// a driver that lets the port's time-out pass (Wine's does, now and then)
// would otherwise hold the reading thread, and the host's wait, for good.
constexpr DWORD TRANSFER_GRACE_MS = 2000;

// "COM3" or "\\.\COM3" as the path CreateFileW takes ("\\.\COM3": ports
// above COM9 can be opened only this way).
std::wstring device_path_of(const std::string& port);

class SerialLine {
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens and sets the line up; a line already open is closed first.
    void open(const std::string& port);
    bool is_open() const;

    // Waits up to one read window and appends what came, at most `size`
    // bytes (fewer when the window ends first). Returns the count.
    std::size_t read(std::vector<std::uint8_t>& out, std::size_t size);

    // Waits up to one read window for a byte to arrive; true when one is
    // there to read. The byte is kept for the next read.
    bool wait_readable();
    // Bytes that have arrived and were not read yet.
    std::size_t available();

    // Writes the bytes within the write bound; returns how many went.
    std::size_t write(const std::uint8_t* data, std::size_t size);

    // Waits until what was written has left the port.
    void flush();
    // Drops what has arrived and was not read yet.
    void flush_input();

    // Ends a read or write in progress on another thread, then closes.
    void close();

    // The open port's handle (null when closed), for settings this class
    // does not make; it stays owned by the line.
    HANDLE native_handle() const;

private:
    // One overlapped transfer, waited for; the port's time-outs bound it, and
    // TRANSFER_GRACE_MS past them it is cancelled.
    DWORD transfer(bool reading, void* buffer, DWORD size);

    std::shared_ptr<void> port_or_throw() const;

    // The handle is shared with the transfers in progress: close() cancels
    // them, and the handle is closed once the last of them has ended.
    mutable std::mutex mutex;  // guards port and look_ahead (not the transfers themselves)
    std::shared_ptr<void> port;
    std::optional<std::uint8_t> look_ahead;  // the byte wait_readable() took, until read
};

// One serial port as the system lists it.
struct SerialPortInfo {
    std::string port;         // "COM3"
    std::string description;  // the friendly name, else the device description
    std::string hardware_id;  // the first hardware id, "USB\VID_067B&PID_2303&REV_0300"
};

// The present devices of the Ports class that have a port name, through
// SetupAPI. Throws SerialLineError when the list cannot be had.
std::vector<SerialPortInfo> list_serial_ports();

// True when the hardware id holds the adapter id, as the device table gives
// it for Windows ("USB\VID_067B&PID_2303"; Windows reports them upper-case).
bool has_hardware_id(const SerialPortInfo& info, const std::string& id);

}  // namespace qor_pos_usb_win32
