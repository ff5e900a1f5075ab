// The serial line on Windows, through the Win32 communications API.
#include "usb/serial_line_windows.h"

#include <algorithm>

namespace qor_pos_usb {

namespace {

// Closes the event of one overlapped transfer.
struct EventHandle {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~EventHandle() {
        if (event != nullptr) ::CloseHandle(event);
    }
};

}  // namespace

SerialLineError::SerialLineError(const std::string& call, DWORD code)
    : std::runtime_error(call + " failed: error " + std::to_string(code)), error_code(code) {}

std::wstring device_path_of(const std::string& port) {
    std::wstring wide(port.begin(), port.end());  // port names are ASCII
    if (wide.rfind(L"\\\\.\\", 0) == 0) return wide;
    return L"\\\\.\\" + wide;
}

SerialLine::SerialLine() : line(std::make_unique<Platform>()) {}

SerialLine::~SerialLine() { close(); }

void SerialLine::open(const std::string& name) {
    close();
    {
        std::lock_guard<std::mutex> lock(line->mutex);
        line->path = name;  // named also when the open fails, as on Unix
    }
    const std::wstring path = device_path_of(name);
    HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE) throw SerialLineError("CreateFileW", ::GetLastError());

    // From here on a failure closes the port again.
    std::shared_ptr<void> owner(opened, &::CloseHandle);
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!::GetCommState(opened, &settings)) throw SerialLineError("GetCommState", ::GetLastError());
    settings.BaudRate = CBR_115200;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDsrSensitivity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fTXContinueOnXoff = TRUE;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    settings.fAbortOnError = FALSE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;  // RTS raised
    // fDtrControl stays as GetCommState read it: DTR keeps its level.
    if (!::SetCommState(opened, &settings)) throw SerialLineError("SetCommState", ::GetLastError());

    // A read returns when the bytes asked for have come or 300 ms have
    // passed, whatever came by then; a write has the write bound (10 s) in all.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = READ_WINDOW_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = write_bound_ms();
    if (!::SetCommTimeouts(opened, &timeouts)) throw SerialLineError("SetCommTimeouts", ::GetLastError());

    std::lock_guard<std::mutex> lock(line->mutex);
    line->port = std::move(owner);
    line->look_ahead.reset();
}

bool SerialLine::is_open() const {
    std::lock_guard<std::mutex> lock(line->mutex);
    return line->port != nullptr;
}

std::string SerialLine::device_path() const {
    std::lock_guard<std::mutex> lock(line->mutex);
    return line->path;
}

std::shared_ptr<void> SerialLine::Platform::port_or_throw() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!port) throw SerialLineError("the port is not open", ERROR_INVALID_HANDLE);
    return port;
}

HANDLE SerialLine::Platform::native_handle() const {
    std::lock_guard<std::mutex> lock(mutex);
    return port ? port.get() : nullptr;
}

DWORD SerialLine::Platform::transfer(bool reading, void* buffer, DWORD size) {
    const std::shared_ptr<void> held = port_or_throw();
    const HANDLE handle = held.get();
    EventHandle done;
    if (done.event == nullptr) throw SerialLineError("CreateEventW", ::GetLastError());
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.event;
    const BOOL started = reading ? ::ReadFile(handle, buffer, size, nullptr, &overlapped)
                                 : ::WriteFile(handle, buffer, size, nullptr, &overlapped);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        throw SerialLineError(reading ? "ReadFile" : "WriteFile", ::GetLastError());
    }
    {
        // close() may have cancelled before this transfer began: then it
        // is cancelled here, rather than running its whole time-out.
        std::lock_guard<std::mutex> lock(mutex);
        if (port != held) ::CancelIoEx(handle, &overlapped);
    }
    const DWORD bound = (reading ? READ_WINDOW_MS : write_bound_ms()) + TRANSFER_GRACE_MS;
    if (::WaitForSingleObject(done.event, bound) == WAIT_TIMEOUT) {
        // The port's own time-out passed long ago and the driver missed it.
        ::CancelIoEx(handle, &overlapped);
    }
    // The transfer owns the buffer and overlapped until it has ended, which
    // a cancel brings about at once.
    DWORD count = 0;
    if (!::GetOverlappedResult(handle, &overlapped, &count, TRUE)) {
        const DWORD error = ::GetLastError();
        // Ended by close() on another thread, or by the port's time-out where
        // that is reported as a failure (Wine does; Windows completes the
        // transfer short): what had come counts.
        if (error == ERROR_OPERATION_ABORTED || error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT) return count;
        throw SerialLineError("GetOverlappedResult", error);
    }
    return count;
}

bool SerialLine::wait_readable() {
    {
        std::lock_guard<std::mutex> lock(line->mutex);
        if (line->look_ahead) return true;
    }
    // One byte read within the window and kept for the next read: a wait on
    // the port's events would need counters that USB adapters' drivers and
    // Wine's pseudo-terminals do not all keep.
    std::uint8_t byte = 0;
    if (line->transfer(true, &byte, 1) == 0) return false;
    std::lock_guard<std::mutex> lock(line->mutex);
    line->look_ahead = byte;
    return true;
}

std::size_t SerialLine::available() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(line->port_or_throw().get(), &errors, &status)) {
        throw SerialLineError("ClearCommError", ::GetLastError());
    }
    std::lock_guard<std::mutex> lock(line->mutex);
    return status.cbInQue + (line->look_ahead ? 1 : 0);
}

std::size_t SerialLine::read(std::vector<std::uint8_t>& out, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t start = out.size();
    std::size_t kept = 0;
    {
        std::lock_guard<std::mutex> lock(line->mutex);
        if (line->look_ahead) {
            out.push_back(*line->look_ahead);
            line->look_ahead.reset();
            kept = 1;
        }
    }
    // With a byte in hand, only what has come already is read: the window
    // ended when the byte came.
    std::size_t wanted = size - kept;
    if (kept > 0) wanted = std::min(wanted, available());
    out.resize(start + size);
    DWORD count = 0;
    try {
        if (wanted > 0) {
            count = line->transfer(true, out.data() + start + kept,
                                   static_cast<DWORD>(std::min<std::size_t>(wanted, 0x7FFFFFFF)));
        }
    } catch (...) {
        out.resize(start + kept);
        throw;
    }
    out.resize(start + kept + count);
    return kept + count;
}

std::size_t SerialLine::write(const std::uint8_t* data, std::size_t size) {
    // The port's write bound applies to one WriteFile: one call for the lot.
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, 0x7FFFFFFF));
    return line->transfer(false, const_cast<std::uint8_t*>(data), count);
}

void SerialLine::flush() {
    if (!::FlushFileBuffers(line->port_or_throw().get())) {
        throw SerialLineError("FlushFileBuffers", ::GetLastError());
    }
}

void SerialLine::flush_input() {
    if (!::PurgeComm(line->port_or_throw().get(), PURGE_RXCLEAR)) {
        throw SerialLineError("PurgeComm", ::GetLastError());
    }
    std::lock_guard<std::mutex> lock(line->mutex);
    line->look_ahead.reset();
}

void SerialLine::close() {
    std::shared_ptr<void> closing;
    {
        std::lock_guard<std::mutex> lock(line->mutex);
        closing.swap(line->port);
    }
    if (closing) ::CancelIoEx(closing.get(), nullptr);
}

}  // namespace qor_pos_usb
