#pragma once
// Connections to the reply port that came before the request was written:
// the terminal cannot be answering a request it has not seen yet, so they are
// never a reply. Those from the terminal are read on threads of their own and
// logged, never delivered as the reply; a signed one goes to the connector's
// late-answer callable. The next send ends those whose answer is whole; the
// others end on their own (the peer's close, silence, the bounds of every
// read); a release cuts them all.

#include <atomic>
#include <thread>
#include <vector>

#include "ip/socket_address.h"
#include "ip/socket_io.h"

namespace qor {
class BasePosConnector;
}

namespace qor_pos_ip {

// One late connection and the thread that reads it. Kept in the job
// (guarded by job_mutex) until its thread has been joined.
class LateReply {
public:
    LateReply() = default;
    LateReply(const LateReply&) = delete;
    LateReply& operator=(const LateReply&) = delete;

    WakeUp cut;  // set to end the read at once
    std::atomic<bool> cut_requested{false};
    std::atomic<bool> finished{false};  // the thread is about to return
    // The next send's question, and the reader's answer at its next look
    // (guarded by IpJob::job_mutex, touched only through the job's verbs:
    // cut_settled_late_replies asks, late_reply_ends and settle_late_reply
    // answer): it ends now (what came passes the check), or it is spared
    // (nothing yet, or an answer half in) and ends on its own within the
    // bounds of every late read.
    enum class Settled { undecided, ends, spared };
    bool settle_requested = false;
    Settled settled = Settled::undecided;
    std::thread thread;
};

// At the end of a wait a cancel or the time-out ended: the terminal's
// connection the wait accepted and read nothing from is read on a thread of
// its own as a late one (IpJob::keep_unread_connection), so the answer the
// terminal writes on it just after is logged and handed up, not reset
// unread. Never throws.
void read_unread_connection_aside(qor::BasePosConnector& connector) noexcept;

// The connections taken off the listener just before a request is written.
class LateConnections {
public:
    LateConnections() = default;
    ~LateConnections();  // closes those not handed over
    LateConnections(const LateConnections&) = delete;
    LateConnections& operator=(const LateConnections&) = delete;

    // Takes every connection already queued on the job's listener,
    // without waiting.
    void take_queued();
    // The same for `listener`, under job_mutex: for whoever closes it next,
    // so that no connection that reached it is reset unread.
    void take_queued_locked(SocketHandle listener);
    // Those from one of `terminals` are read on threads of their own; any
    // other peer is closed unread and logged, once per address. Logs and
    // hands late answers through the connector, which must outlive the
    // readers (its release cuts them).
    void hand_over(qor::BasePosConnector& connector, const std::vector<HostKey>& terminals);
    // The same for the terminal of the last successful send: what a closed
    // listener held.
    void hand_over(qor::BasePosConnector& connector);
    // Reads one connection of the terminal aside as hand_over does.
    static void read_aside(qor::BasePosConnector& connector, SocketHandle connection);

private:
    struct Queued {
        SocketHandle connection;
        SocketAddress peer;
    };
    std::vector<Queued> queued;
};

}  // namespace qor_pos_ip
