// The IP transport's sockets on Windows, on the Winsock primitives of
// ip/win32: connect and receive waits on Winsock network events, a listener
// held exclusively, and a manual-reset event as the wake-up.
#include "ip/socket_io.h"

#include <cstring>
#include <memory>
#include <system_error>

#include "ip/win32/winsock_io.h"

namespace qor_pos_ip {

namespace w = qor_pos_ip_win32;

namespace {

SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }
HANDLE event_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

int cause_of(const w::WsaStatus& status) { return -status.error; }

const sockaddr* as_sockaddr(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.storage);
}

// What a SocketWatch holds: the socket's events, and whether the peer's close
// has been seen. Windows reports a close once; the watch keeps it, so that
// every later wait finds the socket ready and the read sees the end.
struct Watched {
    Watched(SOCKET socket, long events) : events(socket, events) {}
    w::SocketEvents events;
    bool closed = false;
};

}  // namespace

std::string cause_text(int cause) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(-cause), 0, reinterpret_cast<char*>(&text), 0, nullptr);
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
    w::Socket opened;
    const w::WsaStatus status = w::open_stream_socket(native_family(family), opened);
    out = opened.valid() ? static_cast<SocketHandle>(opened.release()) : NO_SOCKET;
    return cause_of(status);
}

void close_socket_handle(SocketHandle socket) { (void)::closesocket(socket_of(socket)); }

int connect_within(SocketHandle socket, const SocketAddress& address, std::chrono::milliseconds bound,
                   const WakeUp& wake) {
    return cause_of(
        w::connect_within(socket_of(socket), as_sockaddr(address), address.length, bound, event_of(wake.native())));
}

int send_all_within(SocketHandle socket, const char* data, std::size_t length, std::chrono::milliseconds bound) {
    // Winsock raises no signal for a connection the peer has closed.
    std::size_t sent = 0;
    return cause_of(w::send_all_within(socket_of(socket), data, length, bound, sent));
}

void discard_unsent_on_close(SocketHandle socket) {
    const linger abortive{1, 0};
    (void)::setsockopt(socket_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                       sizeof abortive);
}

int open_listener(IpFamily family, std::uint16_t port, int backlog, SocketHandle& out, ListenStep& failed) {
    w::Socket listener;
    const w::WsaStatus status = w::open_listener(native_family(family), port, listener, backlog);
    out = listener.valid() ? static_cast<SocketHandle>(listener.release()) : NO_SOCKET;
    const std::string call = status.call;
    failed = call == "setsockopt" ? ListenStep::reuse_address
             : call == "bind"     ? ListenStep::bind
             : call == "listen"   ? ListenStep::listen
                                  : ListenStep::socket;
    return cause_of(status);
}

int accept_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer) {
    peer = SocketAddress{};
    w::Socket accepted;
    sockaddr_storage address{};
    const w::WsaStatus status = w::accept_connection(socket_of(listener), accepted, address);
    static_assert(sizeof peer.storage >= sizeof address, "address storage too small");
    std::memcpy(peer.storage, &address, sizeof address);
    peer.length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Sockets are made uninheritable; an accepted one is made so as well.
    if (status.ok()) ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.get()), HANDLE_FLAG_INHERIT, 0);
    out = status.ok() ? static_cast<SocketHandle>(accepted.release()) : NO_SOCKET;
    return cause_of(status);
}

int take_queued_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer) {
    peer = SocketAddress{};
    w::Socket accepted;
    sockaddr_storage address{};
    const w::WsaStatus status = w::take_queued_connection(socket_of(listener), accepted, address);
    std::memcpy(peer.storage, &address, sizeof address);
    peer.length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (status.ok()) ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.get()), HANDLE_FLAG_INHERIT, 0);
    out = status.ok() ? static_cast<SocketHandle>(accepted.release()) : NO_SOCKET;
    return cause_of(status);
}

bool connection_queued(SocketHandle listener) { return w::is_readable(socket_of(listener)); }

int bytes_waiting(SocketHandle socket, std::size_t& count) {
    return cause_of(w::bytes_waiting(socket_of(socket), count));
}

int receive_some(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& count) {
    return cause_of(w::receive_some(socket_of(socket), buffer, capacity, count));
}

bool is_retry(int cause) {
    // A connection the peer reset before it was taken is WSAECONNRESET here.
    return cause == -WSAEWOULDBLOCK || cause == -WSAEINTR || cause == -WSAECONNABORTED ||
           cause == -WSAECONNRESET || cause == -WSAEINPROGRESS;
}

SocketWatch::SocketWatch(SocketHandle socket, WatchFor what) : socket(socket), what(what) {
    auto watched =
        std::make_unique<Watched>(socket_of(socket), what == WatchFor::connections ? FD_ACCEPT : FD_READ | FD_CLOSE);
    setup_cause = cause_of(watched->events.status());
    native = reinterpret_cast<std::intptr_t>(watched.release());
}

SocketWatch::~SocketWatch() { delete reinterpret_cast<Watched*>(native); }

Wake SocketWatch::wait(const WakeUp& wake, std::chrono::milliseconds bound, int& cause) {
    Watched& watched = *reinterpret_cast<Watched*>(native);
    if (setup_cause != 0) {
        cause = setup_cause;
        return Wake::failed;
    }
    if (watched.closed) return Wake::ready;
    w::WsaStatus status;
    switch (watched.events.wait(event_of(wake.native()), bound, status)) {
    case w::Wake::ready:
        watched.closed = (watched.events.seen() & FD_CLOSE) != 0;
        return Wake::ready;
    case w::Wake::cancelled:
        return Wake::woken;
    case w::Wake::timed_out:
        return Wake::timed_out;
    case w::Wake::failed:
        break;
    }
    cause = cause_of(status);
    return Wake::failed;
}

}  // namespace qor_pos_ip
