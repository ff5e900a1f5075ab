#pragma once
// The terminal's serial line behind one seam: serial_line_posix.cpp (the
// serial library) and serial_line_windows.cpp (the Win32 communications
// API). Failures throw std::exception-derived errors whose what() is the
// platform's own text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor_pos_usb {

// One serial line at 115200 8N1 without flow control; reads watch the line
// for one 300 ms window, writes are bounded to 10 s. close() may run on
// another thread while a read or write is in progress on this one.
class SerialLine {
public:
    SerialLine();
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Sets the line up for the device and opens it, raising RTS (DTR is
    // left alone). Throws on any failure; the object can then be closed.
    void open(const std::string& device_path);
    bool is_open() const;
    std::string device_path() const;

    // Appends what comes within one read window, at most `size` bytes. Once
    // bytes have come, it may return at a pause of the line (read_gap).
    std::size_t read(std::vector<std::uint8_t>& out, std::size_t size);
    // Waits up to one read window for a byte to read; true when one came.
    bool wait_readable();
    // Bytes received and not read yet.
    std::size_t available();
    // Writes within the write bound; returns how many bytes went.
    std::size_t write(const std::uint8_t* data, std::size_t size);
    // Waits until what was written has left.
    void flush();
    // Drops what has arrived and was not read.
    void flush_input();
    void close();

    // The platform's line object, for its own file (and its tests).
    struct Platform;
    Platform& platform() { return *line; }

private:
    std::unique_ptr<Platform> line;
};

}  // namespace qor_pos_usb
