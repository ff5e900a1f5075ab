// The serial line and the port list on Windows, on the Win32 communications
// API and SetupAPI backend of usb/win32.
#include "usb/qor_pos_usb.h"
#include "usb/serial_line.h"
#include "usb/win32/serial_line.h"

namespace qor_pos_usb {

namespace w = qor_pos_usb_win32;

// SetupAPI reports hardware ids as "USB\VID_067B&PID_2303&REV_0300".
const std::size_t listed_id_form = 1;

struct SerialLine::Platform {
    w::SerialLine line;
    std::string path;  // as given to open(): "COM3"
};

std::vector<PortRecord> list_serial_ports() {
    std::vector<PortRecord> records;
    for (const w::SerialPortInfo& port : w::list_serial_ports()) {
        records.push_back(PortRecord{port.port, port.description, port.hardware_id});
    }
    return records;
}

SerialLine::SerialLine() : line(std::make_unique<Platform>()) {}

SerialLine::~SerialLine() = default;

void SerialLine::open(const std::string& path) {
    line->path = path;
    line->line.open(path);
}

bool SerialLine::is_open() const { return line->line.is_open(); }

std::string SerialLine::device_path() const { return line->path; }

std::size_t SerialLine::read(std::vector<std::uint8_t>& out, std::size_t size) { return line->line.read(out, size); }

bool SerialLine::wait_readable() { return line->line.wait_readable(); }

std::size_t SerialLine::available() { return line->line.available(); }

std::size_t SerialLine::write(const std::uint8_t* data, std::size_t size) { return line->line.write(data, size); }

void SerialLine::flush() { line->line.flush(); }

void SerialLine::flush_input() { line->line.flush_input(); }

void SerialLine::close() { line->line.close(); }

}  // namespace qor_pos_usb
