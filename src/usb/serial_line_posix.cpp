// The serial line on Unix: the serial library for the port's set-up, poll()
// and the line's own descriptor for the data.
#include "usb/serial_line_posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "connector/bounds.h"
#include "usb/usb_read_limits.h"

namespace qor_pos_usb {

namespace {

using Clock = std::chrono::steady_clock;

// The system's text alone: the log line of a failure names the call itself
// ("read(): Input/output error").
[[noreturn]] void fail() { throw std::system_error(errno, std::generic_category()); }

// Milliseconds for poll() until `deadline`, rounded up so that a wait never
// ends before it; 0 once it has passed.
int poll_ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for `events` on fd until `deadline`: the events that came (a hung-up
// or failed line counts as ready), 0 when the deadline passed first.
short wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd ready{fd, events, 0};
        const int n = ::poll(&ready, 1, poll_ms_until(deadline));
        if (n > 0) return ready.revents;
        if (n == 0) return 0;
        if (errno != EINTR) fail();
    }
}

int open_fd(const SerialLine::Platform& line) {
    const int fd = line.data_fd.load();
    if (fd < 0) throw std::system_error(EBADF, std::generic_category(), "the port is not open");
    return fd;
}

}  // namespace

void configure_serial_port(serial::Serial* port) {
    serial::Timeout timeout(serial::Timeout::max(), static_cast<std::uint32_t>(read_window.count()), 0,
                            static_cast<std::uint32_t>(qor_pos_request::write_bound().count()), 0);
    port->setTimeout(timeout);
    port->setBaudrate(115200);
    port->setBytesize(serial::eightbits);
    port->setParity(serial::parity_none);
    port->setStopbits(serial::stopbits_one);
    port->setFlowcontrol(serial::flowcontrol_none);
}

SerialLine::SerialLine() : line(std::make_unique<Platform>()) {}

SerialLine::~SerialLine() {
    const int fd = line->data_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void SerialLine::open(const std::string& path) {
    line->port.setPort(path);
    configure_serial_port(&line->port);
    if (!line->port.isOpen()) {
        line->port.open();
        line->port.setRTS(true);
    }
    if (line->data_fd.load() < 0) {
        // The line settings belong to the device, so this descriptor reads
        // and writes with those the library has just made.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fail();
        line->data_fd.store(fd);
    }
}

bool SerialLine::is_open() const { return line->port.isOpen() && line->data_fd.load() >= 0; }

std::string SerialLine::device_path() const { return line->port.getPort(); }

std::size_t SerialLine::read(std::vector<std::uint8_t>& out, std::size_t size) {
    const int fd = open_fd(*line);
    const Clock::time_point window_end = Clock::now() + read_window;
    std::size_t got = 0;
    std::uint8_t buffer[4096];
    while (got < size) {
        const Clock::time_point until = got == 0 ? window_end : std::min(window_end, Clock::now() + read_gap);
        if (wait_for(fd, POLLIN, until) == 0) break;
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got));
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Readable, yet the end of the file: the adapter has gone.
            throw std::system_error(EIO, std::generic_category(), "the line hung up");
        } else if (errno != EAGAIN && errno != EINTR) {
            fail();
        }
    }
    return got;
}

bool SerialLine::wait_readable() { return wait_for(open_fd(*line), POLLIN, Clock::now() + read_window) != 0; }

std::size_t SerialLine::available() { return line->port.available(); }

std::size_t SerialLine::write(const std::uint8_t* data, std::size_t size) {
    const int fd = open_fd(*line);
    const Clock::time_point give_up = Clock::now() + qor_pos_request::write_bound();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fail();
        // The line's output is full: wait for room, at most to the bound.
        const short ready = wait_for(fd, POLLOUT, give_up);
        if (ready == 0) break;
        if (ready & (POLLERR | POLLHUP | POLLNVAL)) {
            throw std::system_error(EIO, std::generic_category(), "the line hung up");
        }
    }
    return done;
}

// Waits until written bytes have gone out; unlike flush_input(), it discards nothing.
void SerialLine::flush() { line->port.flush(); }

void SerialLine::flush_input() { line->port.flushInput(); }

void SerialLine::close() {
    const int fd = line->data_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    line->port.close();
}

}  // namespace qor_pos_usb
