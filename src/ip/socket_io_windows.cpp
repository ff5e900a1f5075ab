// The IP transport's sockets on Windows: connect and receive waits on Winsock
// network events, a listener held exclusively, and a manual-reset event as
// the wake-up. Failures are the negated WSAGetLastError() code.
#include "ip/socket_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <system_error>

namespace qor_pos_ip {

namespace {

using Clock = std::chrono::steady_clock;

SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }
HANDLE event_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

int failure() { return -::WSAGetLastError(); }

bool set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// Milliseconds left until the deadline, never negative.
long long left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<long long>(0, left.count());
}

// Winsock 2.2 for the process, started once; later calls give the first
// result. Never cleaned up: sockets of a job may still close while the
// process ends.
int start_winsock() {
    static std::once_flag started;
    static int result = 0;
    std::call_once(started, [] {
        WSADATA data;
        const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
        result = error == 0 ? 0 : -error;
    });
    return result;
}

// Ties the socket's network events to a new event object; the socket is
// non-blocking from then on. WSA_INVALID_EVENT with `cause` on a failure.
WSAEVENT select_events(SOCKET socket, long events, int& cause) {
    const WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        cause = failure();
    } else if (::WSAEventSelect(socket, event, events) != 0) {
        cause = failure();
        ::WSACloseEvent(event);
        return WSA_INVALID_EVENT;
    }
    return event;
}

// Undoes select_events: the socket is blocking again.
void unselect_events(SOCKET socket, WSAEVENT event) {
    if (event == WSA_INVALID_EVENT) return;
    ::WSAEventSelect(socket, nullptr, 0);
    set_blocking(socket, true);
    ::WSACloseEvent(event);
}

// Waits until one of the selected events happens (ready, with what happened),
// `wake` is set (woken; it wins over events of the same moment), or `bound`
// passes (timed_out; negative: no bound).
Wake wait_for_events(SOCKET socket, WSAEVENT event, HANDLE wake, std::chrono::milliseconds bound,
                     WSANETWORKEVENTS& happened, int& cause) {
    const bool bounded = bound.count() >= 0;
    const auto deadline = Clock::now() + (bounded ? bound : std::chrono::milliseconds(0));
    // WaitForMultipleObjects names the lower index when both are set.
    const HANDLE handles[2] = {wake, event};
    for (;;) {
        const DWORD limit =
            bounded ? static_cast<DWORD>(std::min<long long>(left_until(deadline), 0x7FFFFFFE)) : INFINITE;
        const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, limit);
        if (woke == WAIT_OBJECT_0) return Wake::woken;
        if (woke == WAIT_TIMEOUT) {
            if (bounded && left_until(deadline) > 0) continue;
            return Wake::timed_out;
        }
        if (woke != WAIT_OBJECT_0 + 1) {
            cause = -static_cast<int>(::GetLastError());
            return Wake::failed;
        }
        happened = WSANETWORKEVENTS{};
        if (::WSAEnumNetworkEvents(socket, event, &happened) != 0) {  // also resets the event
            cause = failure();
            return Wake::failed;
        }
        if (happened.lNetworkEvents != 0) return Wake::ready;
    }
}

// Accepted sockets are blocking and not inherited, as the others are.
int prepare_accepted(SOCKET accepted) {
    // The accepted socket inherits the listener's event selection: drop it.
    ::WSAEventSelect(accepted, nullptr, 0);
    if (!set_blocking(accepted, true)) return failure();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    return 0;
}

}  // namespace

std::string cause_text(int cause) {
    char* text = nullptr;
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(-cause), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = length > 0 ? std::string(text, length) : "WSA error " + std::to_string(-cause);
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}

WakeUp::WakeUp() : handle(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
    if (handle == 0) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEventW");
    }
}

WakeUp::~WakeUp() { ::CloseHandle(event_of(handle)); }

void WakeUp::wake() const { ::SetEvent(event_of(handle)); }

void WakeUp::drain() const { ::ResetEvent(event_of(handle)); }

void WakeUp::wait() const { ::WaitForSingleObject(event_of(handle), INFINITE); }

int open_stream_socket(IpFamily family, SocketHandle& out) {
    out = NO_SOCKET;
    if (const int started = start_winsock(); started != 0) return started;
    const SOCKET handle = ::WSASocketW(native_family(family), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) return failure();
    out = static_cast<SocketHandle>(handle);
    return 0;
}

void close_socket_handle(SocketHandle socket) { (void)::closesocket(socket_of(socket)); }

int connect_within(SocketHandle handle, const SocketAddress& address, std::chrono::milliseconds bound,
                   const WakeUp& wake) {
    const SOCKET socket = socket_of(handle);
    int cause = 0;
    const WSAEVENT event = select_events(socket, FD_CONNECT, cause);
    if (event == WSA_INVALID_EVENT) return cause;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(address.storage), address.length) != 0) {
        cause = failure();
        if (cause == -WSAEWOULDBLOCK) {
            WSANETWORKEVENTS happened{};
            switch (wait_for_events(socket, event, event_of(wake.native()), bound, happened, cause)) {
            case Wake::ready: cause = -happened.iErrorCode[FD_CONNECT_BIT]; break;
            case Wake::woken: cause = -WSAECANCELLED; break;
            case Wake::timed_out: cause = -WSAETIMEDOUT; break;
            case Wake::failed: break;
            }
        }
    }
    unselect_events(socket, event);
    if (!set_blocking(socket, true) && cause == 0) return failure();
    return cause;
}

int send_all_within(SocketHandle handle, const char* data, std::size_t length, std::chrono::milliseconds bound) {
    // Winsock raises no signal for a connection the peer has closed.
    const SOCKET socket = socket_of(handle);
    const auto deadline = Clock::now() + bound;
    // Chunks, each under the time the whole send has left, so that a peer that
    // reads slowly cannot stretch the send beyond the bound.
    constexpr std::size_t CHUNK = 64 * 1024;
    std::size_t sent = 0;
    while (sent < length) {
        const long long left = left_until(deadline);
        if (left == 0) return -WSAETIMEDOUT;
        const DWORD limit = static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
        if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) != 0) {
            return failure();
        }
        const int chunk = static_cast<int>(std::min(CHUNK, length - sent));
        const int count = ::send(socket, data + sent, chunk, 0);
        if (count == SOCKET_ERROR) return failure();
        sent += static_cast<std::size_t>(count);
    }
    return 0;
}

void discard_unsent_on_close(SocketHandle socket) {
    const linger abortive{1, 0};
    (void)::setsockopt(socket_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                       sizeof abortive);
}

int open_listening_socket(IpFamily family, std::uint16_t port, SocketHandle& out, ListenStep& failed) {
    failed = ListenStep::socket;
    if (const int opened = open_stream_socket(family, out); opened != 0) {
        return opened;
    }
    const SOCKET listener = socket_of(out);
    // Held exclusively: on Windows SO_REUSEADDR would let another program bind
    // the same port and take our connections, while rebinding over
    // connections in TIME_WAIT, what SO_REUSEADDR gives on Unix, is Windows'
    // default anyway.
    const BOOL exclusive = TRUE;
    const SocketAddress local = make_wildcard_address(family, port);
    int cause = 0;
    if (failed = ListenStep::reuse_address;
        ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0) {
        cause = failure();
    } else if (failed = ListenStep::bind;
               ::bind(listener, reinterpret_cast<const sockaddr*>(local.storage), local.length) != 0) {
        cause = failure();
    } else if (failed = ListenStep::listen; ::listen(listener, LISTEN_BACKLOG) != 0) {
        cause = failure();
    }
    if (cause != 0) {
        close_socket_handle(out);
        out = NO_SOCKET;
    }
    return cause;
}

int accept_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer) {
    peer = SocketAddress{};
    out = NO_SOCKET;
    static_assert(sizeof peer.storage >= sizeof(sockaddr_storage), "address storage too small");
    int length = sizeof peer.storage;
    const SOCKET accepted = ::accept(socket_of(listener), reinterpret_cast<sockaddr*>(peer.storage), &length);
    const auto family = reinterpret_cast<const sockaddr_storage*>(peer.storage)->ss_family;
    peer.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (accepted == INVALID_SOCKET) return failure();
    if (const int prepared = prepare_accepted(accepted); prepared != 0) {
        ::closesocket(accepted);
        return prepared;
    }
    out = static_cast<SocketHandle>(accepted);
    return 0;
}

int take_queued_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer) {
    // The listener is non-blocking for the call only: no watch holds it.
    out = NO_SOCKET;
    if (!set_blocking(socket_of(listener), false)) return failure();
    int cause = accept_connection(listener, out, peer);
    if (!set_blocking(socket_of(listener), true) && cause == 0) {
        cause = failure();
        close_socket_handle(out);
        out = NO_SOCKET;
    }
    return cause;
}

bool connection_queued(SocketHandle listener) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_of(listener), &readable);
    timeval now{0, 0};
    return ::select(0, &readable, nullptr, nullptr, &now) > 0 && FD_ISSET(socket_of(listener), &readable);
}

int bytes_waiting(SocketHandle socket, std::size_t& count) {
    u_long waiting = 0;
    count = 0;
    if (::ioctlsocket(socket_of(socket), FIONREAD, &waiting) != 0) return failure();
    count = static_cast<std::size_t>(waiting);
    return 0;
}

int receive_some(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& count) {
    count = 0;
    const int got = ::recv(socket_of(socket), buffer, static_cast<int>(std::min<std::size_t>(capacity, 0x7FFFFFFF)), 0);
    if (got == SOCKET_ERROR) return failure();
    count = static_cast<std::size_t>(got);
    return 0;
}

bool is_retry(int cause) {
    // A connection the peer reset before it was taken is WSAECONNRESET here.
    return cause == -WSAEWOULDBLOCK || cause == -WSAEINTR || cause == -WSAECONNABORTED || cause == -WSAECONNRESET ||
           cause == -WSAEINPROGRESS;
}

SocketWatch::SocketWatch(SocketHandle socket, WatchFor what) : socket(socket), what(what) {
    const WSAEVENT event =
        select_events(socket_of(socket), what == WatchFor::connections ? FD_ACCEPT : FD_READ | FD_CLOSE, setup_cause);
    native = reinterpret_cast<std::intptr_t>(event);
}

SocketWatch::~SocketWatch() { unselect_events(socket_of(socket), event_of(native)); }

Wake SocketWatch::wait(const WakeUp& wake, std::chrono::milliseconds bound, int& cause) {
    if (setup_cause != 0) {
        cause = setup_cause;
        return Wake::failed;
    }
    // Winsock reports a close once; the watch keeps it, so that every later
    // wait finds the socket ready and the read sees the end.
    if (closed_seen) return Wake::ready;
    WSANETWORKEVENTS happened{};
    const Wake woke =
        wait_for_events(socket_of(socket), event_of(native), event_of(wake.native()), bound, happened, cause);
    if (woke == Wake::ready) closed_seen = (happened.lNetworkEvents & FD_CLOSE) != 0;
    return woke;
}

}  // namespace qor_pos_ip
