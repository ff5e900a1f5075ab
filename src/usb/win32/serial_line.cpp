#include "usb/win32/serial_line.h"

#include <algorithm>
#include <memory>

namespace qor_pos_usb_win32 {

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

SerialLine::~SerialLine() { close(); }

void SerialLine::open(const std::string& name) {
    close();
    const std::wstring path = device_path_of(name);
    HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE) throw SerialLineError("CreateFileW", ::GetLastError());

    // From here on a failure closes the port again.
    std::shared_ptr<void> owner(opened, &::CloseHandle);
    DCB line{};
    line.DCBlength = sizeof line;
    if (!::GetCommState(opened, &line)) throw SerialLineError("GetCommState", ::GetLastError());
    line.BaudRate = CBR_115200;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = TRUE;
    line.fParity = FALSE;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    line.fDsrSensitivity = FALSE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fTXContinueOnXoff = TRUE;
    line.fErrorChar = FALSE;
    line.fNull = FALSE;
    line.fAbortOnError = FALSE;
    line.fRtsControl = RTS_CONTROL_ENABLE;  // RTS raised
    // fDtrControl stays as GetCommState read it: DTR keeps its level.
    if (!::SetCommState(opened, &line)) throw SerialLineError("SetCommState", ::GetLastError());

    // A read returns when the bytes asked for have come or 300 ms have
    // passed, whatever came by then; a write has 10 s in all.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = READ_WINDOW_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = WRITE_BOUND_MS;
    if (!::SetCommTimeouts(opened, &timeouts)) throw SerialLineError("SetCommTimeouts", ::GetLastError());

    std::lock_guard<std::mutex> lock(mutex);
    port = std::move(owner);
    look_ahead.reset();
}

bool SerialLine::is_open() const {
    std::lock_guard<std::mutex> lock(mutex);
    return port != nullptr;
}

std::shared_ptr<void> SerialLine::port_or_throw() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!port) throw SerialLineError("the port is not open", ERROR_INVALID_HANDLE);
    return port;
}

DWORD SerialLine::transfer(bool reading, void* buffer, DWORD size) {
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
    const DWORD bound = (reading ? READ_WINDOW_MS : WRITE_BOUND_MS) + TRANSFER_GRACE_MS;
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
        std::lock_guard<std::mutex> lock(mutex);
        if (look_ahead) return true;
    }
    // One byte read within the window and kept for the next read: a wait on
    // the port's events would need counters that USB adapters' drivers and
    // Wine's pseudo-terminals do not all keep.
    std::uint8_t byte = 0;
    if (transfer(true, &byte, 1) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex);
    look_ahead = byte;
    return true;
}

std::size_t SerialLine::available() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port_or_throw().get(), &errors, &status)) {
        throw SerialLineError("ClearCommError", ::GetLastError());
    }
    std::lock_guard<std::mutex> lock(mutex);
    return status.cbInQue + (look_ahead ? 1 : 0);
}

std::size_t SerialLine::read(std::vector<std::uint8_t>& out, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t start = out.size();
    std::size_t kept = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (look_ahead) {
            out.push_back(*look_ahead);
            look_ahead.reset();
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
            count = transfer(true, out.data() + start + kept,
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
    return transfer(false, const_cast<std::uint8_t*>(data), count);
}

void SerialLine::flush() {
    if (!::FlushFileBuffers(port_or_throw().get())) throw SerialLineError("FlushFileBuffers", ::GetLastError());
}

void SerialLine::flush_input() {
    if (!::PurgeComm(port_or_throw().get(), PURGE_RXCLEAR)) throw SerialLineError("PurgeComm", ::GetLastError());
    std::lock_guard<std::mutex> lock(mutex);
    look_ahead.reset();
}

void SerialLine::close() {
    std::shared_ptr<void> closing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing.swap(port);
    }
    if (closing) ::CancelIoEx(closing.get(), nullptr);
}

HANDLE SerialLine::native_handle() const {
    std::lock_guard<std::mutex> lock(mutex);
    return port ? port.get() : nullptr;
}

bool has_hardware_id(const SerialPortInfo& info, const std::string& id) {
    return !id.empty() && info.hardware_id.find(id) != std::string::npos;
}

}  // namespace qor_pos_usb_win32
