/*
 * Runs TCP connections and listeners on Winsock with waits that can be bounded and cancelled.
 * Opening and accepting hand the new handle to a Socket, while SocketEvents ties a socket to an
 * event object and waits on it beside an optional cancel handle; connect_within is built on that
 * wait. A socket is non-blocking while a SocketEvents holds it and is switched back when that
 * object ends, so blocking mode can only be restored afterwards. Failures travel as a WsaStatus
 * made of the error code and the name of the call.
 */
#include "ip/win32/winsock_io.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <system_error>

namespace qor_pos_ip_win32 {

namespace {

using clock = std::chrono::steady_clock;

// The default argument is evaluated at each call, so it must directly follow the failing Winsock
// call. Callers pass the code themselves when it comes from elsewhere or was saved earlier.
WsaStatus failed(const char* call, int error = ::WSAGetLastError()) { return WsaStatus{error, call}; }

bool set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// Milliseconds left until the deadline, never negative.
long long left_until(clock::time_point deadline) {
    // Fractions are cut off: 2.9 ms left gives 2, and 0.4 ms already counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return std::max<long long>(0, left.count());
}

}  // namespace

std::string WsaStatus::text() const {
    if (ok()) return std::string();
    return std::string(call) + "() failed: WSA error " + std::to_string(error);
}

// Callers arriving during the first start wait for it to finish. A failure is kept as well: later
// calls return it without trying again.
WsaStatus start_winsock() {
    static std::once_flag started;
    static WsaStatus result;
    std::call_once(started, [] {
        // Never cleaned up: Winsock stays for the life of the process, as
        // sockets of a job may still close while the process ends.
        WSADATA data;
        const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
        // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before
        // Winsock has started.
        if (error != 0) result = failed("WSAStartup", error);
    });
    return result;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the handle it is meant to keep.
    if (this != &other) {
        close();
        handle = other.release();
    }
    return *this;
}

// Gives up ownership without closing; whoever takes the handle must close it.
SOCKET Socket::release() {
    const SOCKET taken = handle;
    handle = INVALID_SOCKET;
    return taken;
}

void Socket::close() {
    if (handle != INVALID_SOCKET) {
        ::closesocket(handle);
        // Makes a second close() do nothing, instead of closing a handle value the system may have
        // given out again.
        handle = INVALID_SOCKET;
    }
}

// Whatever `out` held is closed first, so after a failure it is empty.
WsaStatus open_stream_socket(int family, Socket& out) {
    out.close();
    const WsaStatus started = start_winsock();
    if (!started.ok()) return started;
    const SOCKET handle =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) return failed("socket");
    out = Socket(handle);
    return WsaStatus{};
}

// Needs an unconnected socket and never closes it, even when the attempt is cancelled or times
// out. `cancel` may be null, in which case only the bound ends the wait.
WsaStatus connect_within(SOCKET socket, const sockaddr* address, int length, std::chrono::milliseconds bound,
                         HANDLE cancel) {
    WsaStatus status;
    {
        // The watch makes the socket non-blocking, and blocking again when it ends.
        SocketEvents events(socket, FD_CONNECT);
        if (!events.status().ok()) return events.status();
        if (::connect(socket, address, length) != 0) {
            const int error = ::WSAGetLastError();
            // WSAEWOULDBLOCK is the normal answer of a non-blocking connect still under way;
            // anything else is final.
            if (error != WSAEWOULDBLOCK) return failed("connect", error);
            switch (events.wait(cancel, bound, status)) {
            case Wake::ready:
                // The event says only that the attempt has ended; its error slot says how, with 0
                // for connected.
                if (events.error_of(FD_CONNECT_BIT) != 0) status = failed("connect", events.error_of(FD_CONNECT_BIT));
                break;
            case Wake::cancelled:
                status = failed("connect", WSAECANCELLED);
                break;
            case Wake::timed_out:
                status = failed("connect", WSAETIMEDOUT);
                break;
            case Wake::failed:
                break;
            }
        }
    }
    // The destructor ignores whether its switch to blocking worked, so it is repeated here to
    // learn the result. An earlier connect error takes precedence.
    if (!set_blocking(socket, true) && status.ok()) return failed("ioctlsocket");
    return status;
}

// `sent` counts the bytes Winsock has accepted and stays valid on a failure, so the caller can
// tell whether part of the data went out.
WsaStatus send_all_within(SOCKET socket, const char* data, std::size_t length, std::chrono::milliseconds bound,
                          std::size_t& sent) {
    sent = 0;
    const auto deadline = clock::now() + bound;
    // Chunks, each under the time the whole send has left, so that a peer that
    // reads slowly cannot stretch the send beyond the bound.
    constexpr std::size_t CHUNK = 64 * 1024;
    while (sent < length) {
        const long long left = left_until(deadline);
        // Has to return before the option is set: a send time-out of 0 means no limit to Winsock.
        if (left == 0) return failed("send", WSAETIMEDOUT);
        const DWORD limit = static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
        if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) !=
            0) {
            return failed("setsockopt");
        }
        // For 150000 bytes the chunks are 65536, 65536 and 18928.
        const int chunk = static_cast<int>(std::min(CHUNK, length - sent));
        const int count = ::send(socket, data + sent, chunk, 0);
        if (count == SOCKET_ERROR) return failed("send");
        sent += static_cast<std::size_t>(count);
    }
    return WsaStatus{};
}

// Builds the listener in a local Socket and moves it to `out` only once it is listening, so a
// failure leaves `out` as it was.
WsaStatus open_listener(int family, std::uint16_t port, Socket& out, int backlog) {
    Socket listener;
    WsaStatus status = open_stream_socket(family, listener);
    if (!status.ok()) return status;
    const BOOL exclusive = TRUE;
    // Must come before bind, which is where the claim to the port takes effect.
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0) {
        return failed("setsockopt");
    }
    sockaddr_storage local{};
    int length = 0;
    // Any family other than AF_INET6 is handled as IPv4.
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = ::htons(port);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = ::htonl(INADDR_ANY);
        v4.sin_port = ::htons(port);
        length = sizeof v4;
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), length) != 0) return failed("bind");
    if (::listen(listener.get(), backlog) != 0) return failed("listen");
    out = std::move(listener);
    return WsaStatus{};
}

// Whether this blocks depends on the listener's mode: under a SocketEvents it returns
// WSAEWOULDBLOCK when nothing is pending.
WsaStatus accept_connection(SOCKET listener, Socket& out, sockaddr_storage& peer) {
    out.close();
    peer = sockaddr_storage{};
    int length = sizeof peer;
    const SOCKET accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == INVALID_SOCKET) return failed("accept");
    out = Socket(accepted);
    // The accepted socket inherits the listener's watch: drop it, so that it
    // is blocking until a watch of its own is set up.
    ::WSAEventSelect(accepted, nullptr, 0);
    if (!set_blocking(accepted, true)) return failed("ioctlsocket");
    return WsaStatus{};
}

WsaStatus take_queued_connection(SOCKET listener, Socket& out, sockaddr_storage& peer) {
    out.close();
    // The listener must not be held by a SocketEvents: Winsock refuses the switch back to blocking
    // while an event selection is active.
    if (!set_blocking(listener, false)) return failed("ioctlsocket");
    const WsaStatus status = accept_connection(listener, out, peer);
    if (!set_blocking(listener, true) && status.ok()) return failed("ioctlsocket");
    return status;
}

// True for a queued connection on a listener, and for data or the peer's close on a connection.
// Nothing is consumed, and a failed select counts as not readable.
bool is_readable(SOCKET socket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval now{0, 0};
    return ::select(0, &readable, nullptr, nullptr, &now) > 0 && FD_ISSET(socket, &readable);
}

WsaStatus bytes_waiting(SOCKET socket, std::size_t& count) {
    u_long waiting = 0;
    count = 0;
    if (::ioctlsocket(socket, FIONREAD, &waiting) != 0) return failed("ioctlsocket");
    count = static_cast<std::size_t>(waiting);
    return WsaStatus{};
}

WsaStatus receive_some(SOCKET socket, char* buffer, std::size_t capacity, std::size_t& count) {
    count = 0;
    // recv takes an int, hence the cap on larger buffers. With room in the buffer, 0 bytes means
    // the peer has closed its side.
    const int got = ::recv(socket, buffer, static_cast<int>(std::min<std::size_t>(capacity, 0x7FFFFFFF)), 0);
    if (got == SOCKET_ERROR) return failed("recv");
    count = static_cast<std::size_t>(got);
    return WsaStatus{};
}

// A manual-reset event, unset at first: once cancelled it stays so for every wait until reset().
CancelEvent::CancelEvent() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event == nullptr) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                                  "CreateEventW");
}

CancelEvent::~CancelEvent() { ::CloseHandle(event); }

void CancelEvent::cancel() { ::SetEvent(event); }

void CancelEvent::reset() { ::ResetEvent(event); }

// The zero time-out only tests the event, and a manual-reset event is not cleared by being tested.
bool CancelEvent::cancelled() const { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A failure does not throw; it is kept in `setup`, and each wait() returns it.
SocketEvents::SocketEvents(SOCKET socket, long events) : socket(socket), event(::WSACreateEvent()) {
    if (event == WSA_INVALID_EVENT) {
        setup = failed("WSACreateEvent");
    } else if (::WSAEventSelect(socket, event, events) != 0) {
        setup = failed("WSAEventSelect");
    }
}

SocketEvents::~SocketEvents() {
    if (event == WSA_INVALID_EVENT) return;
    ::WSAEventSelect(socket, nullptr, 0);
    // Works only after the selection above is dropped, since Winsock rejects blocking mode while
    // one is active.
    set_blocking(socket, true);
    ::WSACloseEvent(event);
}

Wake SocketEvents::wait(const CancelEvent& cancel, std::chrono::milliseconds bound, WsaStatus& status) {
    return wait(cancel.handle(), bound, status);
}

Wake SocketEvents::wait(HANDLE cancel, std::chrono::milliseconds bound, WsaStatus& status) {
    status = setup;
    if (!setup.ok()) return Wake::failed;
    const bool bounded = bound.count() >= 0;
    const auto deadline = clock::now() + (bounded ? bound : std::chrono::milliseconds(0));
    // The cancel comes first: when both are set, WaitForMultipleObjects names
    // the lower index. Without a cancel only the socket's event is watched.
    const HANDLE both[2] = {cancel, event};
    const HANDLE* handles = cancel != nullptr ? both : both + 1;
    const DWORD count = cancel != nullptr ? 2 : 1;
    // With a cancel handle the socket's event is the second of two, WAIT_OBJECT_0 + 1; without one
    // it is WAIT_OBJECT_0 itself.
    const DWORD socket_index = WAIT_OBJECT_0 + count - 1;
    for (;;) {
        // The cap keeps a long bound clear of INFINITE, which is the largest DWORD.
        const DWORD limit = bounded ? static_cast<DWORD>(std::min<long long>(left_until(deadline), 0x7FFFFFFE))
                                    : INFINITE;
        const DWORD woke = ::WaitForMultipleObjects(count, handles, FALSE, limit);
        if (cancel != nullptr && woke == WAIT_OBJECT_0) return Wake::cancelled;
        if (woke == WAIT_TIMEOUT) {
            // A capped wait may end before the deadline: 30 days are 2592000000 ms, so after
            // 2147483646 ms a second round waits for the remaining 444516354.
            if (bounded && left_until(deadline) > 0) continue;
            return Wake::timed_out;
        }
        if (woke != socket_index) {
            status = failed("WaitForMultipleObjects", static_cast<int>(::GetLastError()));
            return Wake::failed;
        }
        WSANETWORKEVENTS happened{};
        if (::WSAEnumNetworkEvents(socket, event, &happened) != 0) {  // also resets the event
            status = failed("WSAEnumNetworkEvents");
            return Wake::failed;
        }
        // The event can be set with nothing recorded; the loop then waits again for the time left.
        if (happened.lNetworkEvents != 0) {
            last_seen = happened.lNetworkEvents;
            // Kept beyond this call so that connect_within can read the connect's result after the
            // wait.
            std::copy(std::begin(happened.iErrorCode), std::end(happened.iErrorCode), std::begin(last_errors));
            return Wake::ready;
        }
    }
}

}  // namespace qor_pos_ip_win32
