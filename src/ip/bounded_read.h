#pragma once
// Reading one connection to 9005 to its end, within bounds that no peer can
// stretch: the peer's close after data, silence for the quiet limit after a
// whole reply, a cap on the time from the first byte and a cap on the size.
// Used for the reply of the running wait and for the late replies of a send.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "connector/bounds.h"
#include "ip/socket_io.h"

namespace qor_pos_ip {

// Longest stretch of silence after data that ends a reply on a connection
// the peer keeps open (capped further by the wait's time-out), once what came
// is a whole reply. A reply that pauses in the middle reads on.
constexpr int QUIET_LIMIT_MS = 3000;

using ReadClock = std::chrono::steady_clock;

// How a read ended.
enum class ReadEnd {
    peer_closed,  // the peer closed (or reset) the connection after data
    quiet,        // a silence the owner let end it
    stop_bound,   // the owner's deadline (ReadStop::deadline) passed
    time_cap,     // the reply time cap after the first byte
    size_cap,     // more than the reply size cap: the rest was not taken
    stopped,      // its owner ended it (before data, or at once)
    failed,       // the wait on the socket failed
};

// The earlier of two deadlines, either of which may be none.
std::optional<ReadClock::time_point> earliest(std::optional<ReadClock::time_point> a,
                                              std::optional<ReadClock::time_point> b);

// What the owner of a read wants, asked before every wait on the socket.
struct ReadStop {
    bool at_once = false;                           // end now, with what has come
    std::optional<ReadClock::time_point> deadline;  // end at the latest then
};

// The owner's side of a read. Each call comes from the reading thread.
class ReadOwner {
public:
    virtual ~ReadOwner() = default;
    // `so_far` is every piece taken until now.
    virtual ReadStop stop(const std::string& so_far) = 0;
    // The socket has something to read and nothing has been taken yet: false
    // ends the read before it takes anything.
    virtual bool take_first_data() { return true; }
    // The read after take_first_data brought no data (a close or an error).
    virtual void first_data_not_taken() {}
    // Whether the peer's close before any data ends the read (ReadEnd::
    // peer_closed with nothing); otherwise the read sleeps until stopped.
    virtual bool ends_when_closed_before_data() const { return false; }
    // A piece of the reply (cut before its first NUL byte) has been taken.
    virtual void taken(const std::string& piece, bool first) = 0;
    // Asked when the quiet limit has passed after data: whether that silence
    // ends the read, as it does once what came so far is a whole reply (it
    // passes the reply check). False reads on until the peer closes, a cap,
    // or more data and the next silence.
    virtual bool silence_ends(const std::string& so_far) = 0;
};

// The reply check of what a read has taken so far, made again only once more
// has come: an owner asks it before every wait.
class CheckSoFar {
public:
    explicit CheckSoFar(std::function<bool(const std::string&)> check) : check(std::move(check)) {}
    bool passes(const std::string& so_far);

private:
    std::function<bool(const std::string&)> check;
    std::size_t checked_size = 0;
    bool passed = false;
};

struct ReadResult {
    std::string text;   // every piece taken, in order
    bool data = false;  // at least one byte came
    ReadEnd end = ReadEnd::stopped;
};

// Reads the connection until one of its endings. The wait on the socket also
// watches `wake`: whoever sets it wants the owner's stop() asked again. A
// connection closed before any data is not read again; the read then sleeps
// until `wake` is set and the owner stops it.
ReadResult read_bounded(SocketHandle connection, const WakeUp& wake, int quiet_limit_ms, ReadOwner& owner);

// "Reply cut after 30000 ms." or "Reply cut at 1048576 bytes." for a read
// that a cap ended; nothing for the others.
std::optional<std::string> cut_line(ReadEnd end);

}  // namespace qor_pos_ip
