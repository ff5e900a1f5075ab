#include "ip/ip_late_replies.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "connector/base_pos_connector.h"
#include "ip/bounded_read.h"
#include "ip/ip_job.h"

namespace qor_pos_ip {

namespace {

// Far more than the listener's backlog: a flood of connections made while
// they are being taken cannot keep the request from going out.
constexpr int MOST_TAKEN = 64;

// How long a cut reader may go on taking bytes that are already in: a
// reader started just before the cut still reads what came, rather than
// resetting it unread.
constexpr std::chrono::milliseconds CUT_DRAIN_BOUND{50};

// A late read stops only when it is cut, once no bytes wait to be taken (at
// most CUT_DRAIN_BOUND after the cut), when the next send asks and what came
// is a whole answer, when the peer closes before any data, or when nothing
// has come for the quiet limit (a peer that connects and stays silent holds
// no thread for long); its bounds are those of every read.
class LateOwner : public ReadOwner {
public:
    LateOwner(const qor::BasePosConnector& connector, LateReply& late, SocketHandle connection)
        : late(late),
          connection(connection),
          check([&connector](const std::string& so_far) { return connector.checked_reply(so_far).has_value(); }),
          silent_until(ReadClock::now() + std::chrono::milliseconds(QUIET_LIMIT_MS)) {}
    ReadStop stop(const std::string& so_far) override {
        ReadStop stop;
        if (!any_taken) {
            stop.deadline = silent_until;
            if (ReadClock::now() >= silent_until) {
                stop.at_once = true;
                return stop;
            }
        }
        if (late.cut_requested.load()) {
            const auto now = ReadClock::now();
            if (!cut_at) {
                cut_at = now + CUT_DRAIN_BOUND;
            }
            std::size_t waiting = 0;
            stop.at_once = now >= *cut_at || bytes_waiting(connection, waiting) != 0 || waiting == 0;
            stop.deadline = earliest(stop.deadline, cut_at);
            return stop;
        }
        stop.at_once = ends_for_next_send(so_far);
        return stop;
    }
    void taken(const std::string&, bool) override { any_taken = true; }
    bool ends_when_closed_before_data() const override { return true; }
    bool silence_ends(const std::string& so_far) override { return check.passes(so_far); }

private:
    // Answers the next send's question once, from what came and what waits
    // on the connection (this thread's own, so safe to look at).
    bool ends_for_next_send(const std::string& so_far) {
        if (const std::optional<bool> ends = ip_job().late_reply_ends(late)) {
            return *ends;
        }
        // Nothing yet counts as half in: the terminal may have connected and
        // be about to write. Such a read still ends on its own, at its
        // silence bound or the peer's close.
        const bool half_in = so_far.empty() || !check.passes(so_far);
        ip_job().settle_late_reply(late, half_in);
        return !half_in;
    }

    LateReply& late;
    SocketHandle connection;
    CheckSoFar check;
    // Only the reading thread uses these.
    std::optional<ReadClock::time_point> cut_at;
    bool any_taken = false;
    ReadClock::time_point silent_until;  // the read ends then if nothing has come
};

class ClosedAtEnd {
public:
    explicit ClosedAtEnd(SocketHandle connection) : connection(connection) {}
    ~ClosedAtEnd() { close_socket_handle(connection); }
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

private:
    SocketHandle connection;
};

void read_late_reply(qor::BasePosConnector& connector, SocketHandle connection, LateReply& late) {
    try {
        ReadResult read;
        {
            ClosedAtEnd closed(connection);
            LateOwner owner(connector, late, connection);
            read = read_bounded(connection, late.cut, QUIET_LIMIT_MS, owner);
        }
        if (const auto line = cut_line(read.end)) {
            connector.on_logging(*line);
        }
        // A reply cut at the size cap is not checked at all.
        const std::optional<std::string> checked =
            read.end != ReadEnd::size_cap ? connector.checked_reply(read.text) : std::nullopt;
        // A connection that brought nothing held no answer.
        if (read.data) {
            connector.on_logging(qor::late_reply_line(checked.has_value(), read.text));
        }
        // A signed answer may be the approval of a sale the till gave up on:
        // it goes up to be kept. Status replies tell the till nothing.
        if (checked && qor::is_signed_body(*checked)) {
            connector.on_late_reply(*checked);
        }
    } catch (...) {
        // Nothing may leave the thread; the connection is closed either way.
    }
    ip_job().late_reply_finished(late);
}

bool is_one_of(const SocketAddress& peer, const std::vector<HostKey>& terminals) {
    HostKey key;
    if (!host_key_of(peer, key)) {
        return false;
    }
    for (const HostKey& terminal : terminals) {
        if (key == terminal) return true;
    }
    return false;
}

}  // namespace

void read_unread_connection_aside(qor::BasePosConnector& connector) noexcept {
    try {
        auto late = std::make_shared<LateReply>();
        ip_job().keep_unread_connection(
            late, [&connector, late](SocketHandle connection) { read_late_reply(connector, connection, *late); });
    } catch (...) {
        // No thread for it: the wait closes it unread.
        connector.log_caught_cause("thread");
    }
}

LateConnections::~LateConnections() {
    for (const Queued& entry : queued) {
        if (entry.connection != NO_SOCKET) close_socket_handle(entry.connection);
    }
}

void LateConnections::take_queued() {
    // Under the lock: a cancel may close the listener meanwhile.
    ip_job().with_listener([this](SocketHandle listener) { take_queued_locked(listener); });
}

void LateConnections::take_queued_locked(SocketHandle listener) {
    if (listener == NO_SOCKET) {
        return;
    }
    for (int taken = 0; taken < MOST_TAKEN; ++taken) {
        Queued next{NO_SOCKET, SocketAddress{}};
        const int cause = take_queued_connection(listener, next.connection, next.peer);
        if (cause != 0) {
            // The queue is empty, unless its peer dropped this one: then the
            // next one is taken.
            if (is_retry(cause) && connection_queued(listener)) continue;
            break;
        }
        queued.push_back(next);
    }
}

void LateConnections::hand_over(qor::BasePosConnector& connector, const std::vector<HostKey>& terminals) {
    std::set<std::string> refused;
    for (Queued& entry : queued) {
        const SocketHandle connection = std::exchange(entry.connection, NO_SOCKET);
        if (!is_one_of(entry.peer, terminals)) {
            close_socket_handle(connection);
            const std::string peer_text = host_text(entry.peer);
            if (refused.insert(peer_text).second) {
                connector.on_logging("Refused reply connection from " + peer_text);
            }
            continue;
        }
        read_aside(connector, connection);
    }
    queued.clear();
}

void LateConnections::hand_over(qor::BasePosConnector& connector) { hand_over(connector, {ip_job().last_terminal()}); }

void LateConnections::read_aside(qor::BasePosConnector& connector, SocketHandle connection) {
    try {
        auto late = std::make_shared<LateReply>();
        ip_job().keep_late_reply(late,
                                 [&connector, connection, late] { read_late_reply(connector, connection, *late); });
    } catch (...) {
        // No thread for it: closed unread.
        connector.log_caught_cause("thread");
        close_socket_handle(connection);
    }
}

}  // namespace qor_pos_ip
