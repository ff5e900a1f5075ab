#pragma once
// The operating system's sockets as the IP transport uses them, behind one
// seam: socket_io_posix.cpp (poll, eventfd) and socket_io_windows.cpp
// (Winsock events). Calls that can fail return 0 or the negated cause: -errno
// on Unix, -WSAGetLastError() on Windows; cause_text names it. Blocking is
// always bounded or ended by a WakeUp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ip/socket_address.h"

namespace qor_pos_ip {

// A socket descriptor (Unix) or SOCKET (Windows); NO_SOCKET when none.
using SocketHandle = std::intptr_t;
constexpr SocketHandle NO_SOCKET = -1;

// The text of a negated cause: "Connection refused".
std::string cause_text(int cause);

// A wake-up object that a wait watches besides its socket: an eventfd on
// Unix, a manual-reset event on Windows. Set by wake(), cleared by drain().
// Waits that see it return; what woke them is the caller's state to check.
class WakeUp {
public:
    // Throws std::system_error when no object can be made.
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    void wake() const;
    void drain() const;
    // Returns once the wake-up is set (it stays set for drain()).
    void wait() const;
    std::intptr_t native() const { return handle; }

private:
    std::intptr_t handle;
};

// A TCP socket of the family that child processes do not inherit.
int open_stream_socket(IpFamily family, SocketHandle& out);

// Closes the socket; the result is ignored.
void close_socket_handle(SocketHandle socket);

// Connects, waiting at most `bound`, or until `wake` is set (the caller's
// cancel: then the cause is a cancellation). The socket is blocking again
// afterwards.
int connect_within(SocketHandle socket, const SocketAddress& address, std::chrono::milliseconds bound,
                   const WakeUp& wake);

// Writes all `length` bytes, however many sends that takes, within `bound`
// in all (else a time-out cause). No SIGPIPE is raised for a connection the
// peer has closed.
int send_all_within(SocketHandle socket, const char* data, std::size_t length, std::chrono::milliseconds bound);

// Makes the next close of the socket reset the connection, dropping whatever
// is still queued for the peer instead of sending it on.
void discard_unsent_on_close(SocketHandle socket);

// The steps of opening a listener, to say which one failed.
enum class ListenStep { socket, reuse_address, bind, listen };

// The backlog of every listener: room for the terminal's connection behind a
// burst of foreign ones.
constexpr int LISTEN_BACKLOG = 16;

// A listener on the family's wildcard address and the port. On a failure
// `failed` names the step, the socket made for it is closed again and `out`
// is NO_SOCKET.
int open_listening_socket(IpFamily family, std::uint16_t port, SocketHandle& out, ListenStep& failed);

// Takes one pending connection without blocking (then is_retry(cause) holds
// when there was none), with the peer's address. The connection is blocking
// and not inherited by child processes.
int accept_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer);

// Takes one connection already queued on a listener that no watch holds,
// never waiting: is_retry(cause) holds when the queue is empty. The
// connection is blocking and not inherited, as accept_connection makes it.
int take_queued_connection(SocketHandle listener, SocketHandle& out, SocketAddress& peer);

// Whether a connection is queued on the listener, looking without waiting.
bool connection_queued(SocketHandle listener);

// How many received bytes wait to be read on the connection (FIONREAD).
int bytes_waiting(SocketHandle socket, std::size_t& count);

// Receives what has come, up to `capacity` bytes, after a wait said the
// socket is ready. `count` 0 with 0 returned means the peer closed.
int receive_some(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t& count);

// Whether a failed accept or receive is worth trying again (nothing pending,
// interrupted, a connection the peer dropped before it was taken).
bool is_retry(int cause);

enum class WatchFor { connections, data };
enum class Wake { ready, woken, timed_out, failed };

// Watches one socket while it is being waited for: a listener for
// connections, a connection for data and its close. Take the watch before
// the first accept or receive (on Windows it makes the socket non-blocking
// while watched).
class SocketWatch {
public:
    SocketWatch(SocketHandle socket, WatchFor what);
    // NOLINTNEXTLINE(performance-trivially-destructible): on Windows it gives the socket back its mode
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // ready: the socket may be accepted or received on (the wake-up may be
    // set as well); woken: `wake` is set; timed_out after `bound` (negative:
    // no bound); failed: `cause` holds why.
    Wake wait(const WakeUp& wake, std::chrono::milliseconds bound, int& cause);

private:
    SocketHandle socket;
    WatchFor what;
    std::intptr_t native = -1;  // the platform's event object, if it needs one
    bool closed_seen = false;   // Windows reports the peer's close only once
    int setup_cause = 0;
};

}  // namespace qor_pos_ip
