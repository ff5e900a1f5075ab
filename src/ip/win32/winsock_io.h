#pragma once
// Winsock primitives of the IP transport on Windows: start-up, bounded
// connect and send, the reply listener, accept and receive, and a wait on a
// socket's network events that a cancel or a time-out ends without polling.
// Every failure carries the call that failed and its WSA error code.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qor_pos_ip_win32 {

struct WsaStatus {
    int error = 0;           // 0, or the WSAGetLastError() code of the failure
    const char* call = "";   // the call that failed ("connect", "bind", ...)

    bool ok() const { return error == 0; }
    // "bind() failed: WSA error 10048", or "" when ok.
    std::string text() const;
};

// Winsock 2.2 for the process, started once; later calls give the first result.
WsaStatus start_winsock();

// Owns one socket; closing is closesocket.
class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET handle) : handle(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : handle(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SOCKET get() const { return handle; }
    bool valid() const { return handle != INVALID_SOCKET; }
    SOCKET release();
    void close();

private:
    SOCKET handle = INVALID_SOCKET;
};

// A TCP socket of the family (AF_INET, AF_INET6) that child processes do not inherit.
WsaStatus open_stream_socket(int family, Socket& out);

// Connects, waiting at most `bound`; a connection not made in time fails
// with WSAETIMEDOUT. A `cancel` event (if given) that is set ends the wait
// at once with WSAECANCELLED. The socket is blocking again afterwards.
WsaStatus connect_within(SOCKET socket, const sockaddr* address, int length,
                         std::chrono::milliseconds bound, HANDLE cancel = nullptr);

// Sends every byte, all of it within `bound` (else WSAETIMEDOUT). `sent`
// tells how many bytes went. The socket must be blocking.
WsaStatus send_all_within(SOCKET socket, const char* data, std::size_t length,
                          std::chrono::milliseconds bound, std::size_t& sent);

constexpr int LISTEN_BACKLOG = 16;

// A listener on the family's wildcard address and the port. The port is held
// exclusively (SO_EXCLUSIVEADDRUSE): on Windows SO_REUSEADDR would let another
// program bind the same port and take our connections, while rebinding over
// connections in TIME_WAIT, what SO_REUSEADDR gives on Unix, is Windows'
// default anyway.
WsaStatus open_listener(int family, std::uint16_t port, Socket& out, int backlog = LISTEN_BACKLOG);

// Takes one pending connection without blocking (WSAEWOULDBLOCK when there
// is none) with the peer's address.
WsaStatus accept_connection(SOCKET listener, Socket& out, sockaddr_storage& peer);

// Takes one connection already queued on a listener that no SocketEvents
// watches, never waiting (WSAEWOULDBLOCK when there is none): the listener is
// non-blocking for the call and blocking again afterwards.
WsaStatus take_queued_connection(SOCKET listener, Socket& out, sockaddr_storage& peer);

// Whether select finds the socket readable at once (a queued connection on
// a listener, data or a close on a connection).
bool is_readable(SOCKET socket);

// The bytes received and not yet read (FIONREAD).
WsaStatus bytes_waiting(SOCKET socket, std::size_t& count);

// Receives what has come, up to `capacity` bytes, without blocking once the
// socket is watched by SocketEvents (WSAEWOULDBLOCK: nothing yet). `count`
// 0 with ok() means the peer closed the connection.
WsaStatus receive_some(SOCKET socket, char* buffer, std::size_t capacity, std::size_t& count);

// A manual-reset event that ends waits: set by cancel(), cleared by reset().
class CancelEvent {
public:
    CancelEvent();
    ~CancelEvent();
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;

    void cancel();
    void reset();
    bool cancelled() const;
    HANDLE handle() const { return event; }

private:
    HANDLE event;
};

enum class Wake { ready, cancelled, timed_out, failed };

// Watches one socket for network events (FD_ACCEPT for a listener,
// FD_READ | FD_CLOSE for a connection). The socket is non-blocking while
// watched and blocking again when the watch ends. A connection accepted from
// a watched listener must get a watch of its own before it is read.
class SocketEvents {
public:
    SocketEvents(SOCKET socket, long events);
    ~SocketEvents();
    SocketEvents(const SocketEvents&) = delete;
    SocketEvents& operator=(const SocketEvents&) = delete;

    // The status of setting the watch up; wait() fails while it is not ok.
    const WsaStatus& status() const { return setup; }

    // Returns ready once one of the events has happened since the last wait
    // (the socket may then be read or accepted until WSAEWOULDBLOCK), cancelled
    // when the event is set, timed_out after `bound` (negative: no bound).
    // The cancel wins over events that happen at the same moment.
    Wake wait(const CancelEvent& cancel, std::chrono::milliseconds bound, WsaStatus& status);
    // The same with any event object as the cancel.
    Wake wait(HANDLE cancel, std::chrono::milliseconds bound, WsaStatus& status);

    // The events the last ready wait saw (FD_ACCEPT, FD_READ, FD_CLOSE bits).
    long seen() const { return last_seen; }
    // The error code that came with one of them (FD_CONNECT_BIT, ...); 0 if none.
    int error_of(int bit) const { return last_errors[bit]; }

private:
    SOCKET socket;
    WSAEVENT event;
    WsaStatus setup;
    long last_seen = 0;
    int last_errors[FD_MAX_EVENTS] = {};
};

}  // namespace qor_pos_ip_win32
