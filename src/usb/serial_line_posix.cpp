// The serial line on Unix, through the serial library.
#include "usb/serial_line_posix.h"

#include <cstdint>

#include "connector/write_bound.h"

namespace qor_pos_usb {

void configure_serial_port(serial::Serial* port) {
    const auto write_bound = static_cast<std::uint32_t>(qor_pos_request::write_bound().count());
    serial::Timeout timeout(serial::Timeout::max(), 300, 0, write_bound, 0);
    port->setTimeout(timeout);
    port->setBaudrate(115200);
    port->setBytesize(serial::eightbits);
    port->setParity(serial::parity_none);
    port->setStopbits(serial::stopbits_one);
    port->setFlowcontrol(serial::flowcontrol_none);
}

SerialLine::SerialLine() : line(std::make_unique<Platform>()) {}

SerialLine::~SerialLine() = default;

void SerialLine::open(const std::string& path) {
    line->port.setPort(path);
    configure_serial_port(&line->port);
    if (!line->port.isOpen()) {
        line->port.open();
        line->port.setRTS(true);
    }
}

bool SerialLine::is_open() const { return line->port.isOpen(); }

std::string SerialLine::device_path() const { return line->port.getPort(); }

std::size_t SerialLine::read(std::vector<std::uint8_t>& out, std::size_t size) { return line->port.read(out, size); }

bool SerialLine::wait_readable() { return line->port.waitReadable(); }

std::size_t SerialLine::available() { return line->port.available(); }

std::size_t SerialLine::write(const std::uint8_t* data, std::size_t size) { return line->port.write(data, size); }

void SerialLine::flush() { line->port.flush(); }

void SerialLine::flush_input() { line->port.flushInput(); }

void SerialLine::close() { line->port.close(); }

}  // namespace qor_pos_usb
