// The receiving half of an IP job: accepting the terminal's reply connection
// on the listener the send opened on port 9005, reading it within the bounds
// of bounded_read.h and verifying the reply under the time-out, and the
// cancel and release that end a wait. While the request names a reference, a
// signed reply without it is a late answer of another request: it is set
// aside and the wait takes the next connection.

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "connector/base_pos_connector.h"
#include "ip/bounded_read.h"
#include "ip/ip_job.h"
#include "ip/ip_late_replies.h"
#include "ip/pos_ip_address_connector.h"

namespace qor {

namespace {

// A connection still queued when the time-out comes is given this long to be
// accepted, so that a reply already on its way is not timed out.
constexpr std::chrono::milliseconds QUEUED_CONNECTION_GRACE{250};

using qor_pos_ip::ReadEnd;
using qor_pos_ip::ReadResult;
using qor_pos_ip::ReadStopCause;
using qor_pos_ip::ReplyWait;

using qor_pos_ip::WorkerThreadMark;

// Every ending of a wait, in its fixed order: the timer is disposed of, the
// accept thread is woken and joined, a connection a cancel left unread is
// read aside as a late one, the descriptors are closed, and a
// time-out report that has begun is waited for, so that the wait returns only
// once the job's last outcome has been reported. Late readers that have
// finished meanwhile are joined too. The connections still queued on the
// listener are read aside, unless a release ends the wait (it cuts them).
class WaitEnding {
public:
    WaitEnding(PosIpAddressConnector& connector, std::shared_ptr<ReplyWait> wait)
        : connector(connector), wait(std::move(wait)) {}
    WaitEnding(const WaitEnding&) = delete;
    WaitEnding& operator=(const WaitEnding&) = delete;

    ~WaitEnding() {
        const bool released = qor_pos_ip::ip_job().stop_accepting(*wait);
        stop_accept_thread();
        // A cancel's: the answer may still come on a connection not read yet.
        qor_pos_ip::read_unread_connection_aside(connector);
        qor_pos_ip::LateConnections queued;
        qor_pos_ip::ip_job().close_wait_descriptors(queued);
        if (!released) {
            queued.hand_over(connector);
        }
        qor_pos_ip::ip_job().end_wait();
    }

    // Wakes the accept thread wherever it waits and joins it.
    void stop_accept_thread() {
        if (accept_watch_stop) accept_watch_stop->wake();
        if (accept_thread.joinable()) accept_thread.join();
    }

    std::thread accept_thread;
    // The accept thread's wake-up once it has handed its connection over.
    std::shared_ptr<qor_pos_ip::WakeUp> accept_watch_stop;

private:
    PosIpAddressConnector& connector;
    std::shared_ptr<ReplyWait> wait;
};

// The time-out action, on the timer's thread. The timer rounds its delay
// down to its ticks, so the wait's own deadline is waited out here first. A
// timer disposed of before the end (first data, cancel, the wait's end)
// reports nothing, and neither does one that finds a reply begun. Otherwise
// it ends the wait and reports only once the reading side has disposed of
// the timer, so the report always follows the wait's teardown.
// `grace` is how long a queued connection holds it off.
void time_out_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait,
                   std::chrono::milliseconds grace) {
    WorkerThreadMark worker;
    if (!qor_pos_ip::ip_job().time_out_unless_reply_begun(*wait, grace)) {
        return;
    }
    connector.on_operation_timeout();
}

bool is_terminal(const qor_pos_ip::SocketAddress& peer, const qor_pos_ip::HostKey& terminal) {
    qor_pos_ip::HostKey key;
    return qor_pos_ip::host_key_of(peer, key) && key == terminal;
}

// Watches the listener until `stop`: a connection queued while nothing has
// come on `accepted` is noted for the reading side.
void note_next_connection(const ReplyWait& wait, qor_pos_ip::SocketWatch& watch, const qor_pos_ip::WakeUp& stop,
                          qor_pos_ip::SocketHandle accepted) {
    int cause = 0;
    if (watch.wait(stop, std::chrono::milliseconds(-1), cause) != qor_pos_ip::Wake::ready) {
        return;
    }
    qor_pos_ip::ip_job().note_next_queued(wait, accepted);
}

// The accept thread: takes the first connection from the terminal's own
// address; any other peer is closed unread and the accept goes on, and each
// such address is logged once per wait (`refused`, which the wait's accept
// threads use one after the other), so a flood does not fill the log. A
// result that arrives after the wait has ended is left to the ending (which
// reads it aside after a cancel, else closes it), never read as the reply.
// Between connections it waits on the listener and on the wait's accept stop.
// Once it has handed a connection over, it watches the listener (until
// `watch_stop`): a connection queued while nothing has come on the one handed
// over is noted, so that a connection kept silent does not hold an answer
// queued behind it until the time-out.
void accept_reply_connection(PosIpAddressConnector& connector, ReplyWait& wait, qor_pos_ip::SocketHandle listening,
                             const qor_pos_ip::HostKey& terminal, std::set<std::string>& refused,
                             const qor_pos_ip::WakeUp& watch_stop) {
    WorkerThreadMark worker;
    qor_pos_ip::SocketWatch watch(listening, qor_pos_ip::WatchFor::connections);
    for (;;) {
        qor_pos_ip::SocketAddress peer;
        qor_pos_ip::SocketHandle accepted = qor_pos_ip::NO_SOCKET;
        int cause = qor_pos_ip::accept_connection(listening, accepted, peer);
        if (cause == 0 && !is_terminal(peer, terminal)) {
            qor_pos_ip::close_socket_handle(accepted);
            const std::string peer_text = qor_pos_ip::host_text(peer);
            if (refused.insert(peer_text).second) {
                connector.on_logging("Refused reply connection from " + peer_text);
            }
            continue;
        }
        bool retry = cause != 0 && qor_pos_ip::is_retry(cause);
        if (retry) {
            const qor_pos_ip::Wake woke = watch.wait(wait.accept_stop(), std::chrono::milliseconds(-1), cause);
            retry = woke != qor_pos_ip::Wake::failed;
        }
        if (qor_pos_ip::ip_job().hand_over_accepted(wait, accepted, cause, retry)) {
            continue;
        }
        if (accepted != qor_pos_ip::NO_SOCKET) {
            // Handed over, or left to an ending that wakes the watch too.
            note_next_connection(wait, watch, watch_stop, accepted);
        }
        return;
    }
}

// The running wait's side of reading its reply. Each read waits on the socket
// and on the wait's wake-up, so a cancel, the time-out or release ends a
// blocked read. A cancel before any data ends the read at once; once data has
// been taken, a cancel lets the reply end as it would have without it (the
// peer's close, or what came passes the check: then at once), but for at most
// CANCEL_REPLY_BOUND after the cancel: a reply unchecked then is cut. Release
// ends it at once.
class ReplyOwner : public qor_pos_ip::ReadOwner {
public:
    explicit ReplyOwner(PosIpAddressConnector& connector)
        : connector(connector),
          check([&connector](const std::string& so_far) { return connector.checked_reply(so_far).has_value(); }) {}

    qor_pos_ip::ReadStop stop(const std::string& so_far) override {
        // Checked outside the lock; what a cancel reads on for is a whole reply.
        const bool whole = data_taken && qor_pos_ip::ip_job().wait_cancelled() && check.passes(so_far);
        qor_pos_ip::ReadStop stop;
        switch (qor_pos_ip::ip_job().read_stop_cause(data_taken)) {
        case ReadStopCause::none: break;
        case ReadStopCause::at_once:
        case ReadStopCause::set_aside:  // for the connection queued behind it
        case ReadStopCause::timed_out: stop.at_once = true; break;
        case ReadStopCause::cancelled:
            if (!data_taken || whole) {
                stop.at_once = true;
            } else {
                if (!cut_at) {
                    cut_at = std::chrono::steady_clock::now() + qor_pos_reply::CANCEL_REPLY_BOUND;
                }
                stop.deadline = cut_at;
            }
            break;
        }
        return stop;
    }

    bool take_first_data() override { return qor_pos_ip::ip_job().begin_reply(); }

    void first_data_not_taken() override { qor_pos_ip::ip_job().reply_did_not_begin(); }

    void taken(const std::string& piece, bool first) override {
        if (first) {
            qor_pos_ip::ip_job().cancel_timer();  // from the first byte on, no time-out applies
        }
        connector.on_logging("Received data: " + piece);
        data_taken = true;
    }

    // A reply that pauses in the middle is not ended by the pause.
    bool silence_ends(const std::string& so_far) override { return check.passes(so_far); }

private:
    PosIpAddressConnector& connector;
    // Only the reading thread uses these.
    bool data_taken = false;
    std::optional<std::chrono::steady_clock::time_point> cut_at;  // the cancel's bound, from its first sight
    qor_pos_ip::CheckSoFar check;
};

// Starts the wait's timer (the job's pending one) with the delay given; a
// negative one, widened with its sign, makes it fire at once.
void start_wait_timer(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait, int delay_ms,
                      std::chrono::milliseconds grace) {
    qor_pos_ip::ip_job().start_timer(static_cast<unsigned long>(delay_ms),
                                     [&connector, wait, grace] { time_out_wait(connector, wait, grace); });
}

// Opening: the flags of this wait, and its timer, from whose start the
// time-out counts. The listener was opened by the send; connections that came
// since are queued on it.
void open_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait, int wait_timeout) {
    qor_pos_ip::ip_job().open_wait(wait_timeout);
    start_wait_timer(connector, wait, wait_timeout, QUEUED_CONNECTION_GRACE);
}

// After another request's answer: the wait takes the next connection under
// what is left of its time-out and of the queued connection's grace, both
// counted from the wait's own deadline (once both have passed, only a reply
// already begun is read): however many answers of other requests it reads,
// no connection queued later than that grace after its deadline holds off
// the time-out. False when a cancel,
// release or the time-out came meanwhile: the wait ends with no report of
// its own.
bool reopen_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait) {
    const std::optional<std::chrono::milliseconds> left = qor_pos_ip::ip_job().reopen_wait();
    if (!left) {
        return false;
    }
    const std::chrono::milliseconds grace =
        std::clamp(QUEUED_CONNECTION_GRACE + std::min(*left, std::chrono::milliseconds(0)),
                   std::chrono::milliseconds(0), QUEUED_CONNECTION_GRACE);
    start_wait_timer(connector, wait, static_cast<int>(std::max<long long>(left->count(), 0)), grace);
    return true;
}

// Awaiting the connection: the accept thread, a cancel and the time-out each
// set the wait's wake-up. Returns the terminal's connection, or NO_SOCKET when
// the wait ended without one (a failed accept is reported here).
qor_pos_ip::SocketHandle await_connection(PosIpAddressConnector& connector, WaitEnding& ending,
                                          const std::shared_ptr<ReplyWait>& wait, qor_pos_ip::SocketHandle listening,
                                          const qor_pos_ip::HostKey& terminal, std::set<std::string>& refused) {
    ending.stop_accept_thread();  // the last connection's: it watches the listener at most
    auto watch_stop = std::make_shared<qor_pos_ip::WakeUp>();
    ending.accept_watch_stop = watch_stop;
    ending.accept_thread = std::thread([&connector, wait, listening, terminal, &refused, watch_stop] {
        accept_reply_connection(connector, *wait, listening, terminal, refused, *watch_stop);
    });
    qor_pos_ip::IpJob::AcceptState state;
    for (;;) {
        state = qor_pos_ip::ip_job().accept_state();
        if (state.cancelled) {
            return qor_pos_ip::NO_SOCKET;
        }
        if (state.done) {
            break;
        }
        wait->wake_up().wait();
        wait->drain();
    }
    const qor_pos_ip::SocketHandle accepted = state.accepted;
    const int cause = state.cause;
    if (accepted == qor_pos_ip::NO_SOCKET) {
        connector.log_cause("accept", qor_pos_ip::cause_text(cause));
        connector.on_connection_error("Connection error. [accept() = -1]");
    }
    return accepted;
}

// A connection on which nothing came, stopped for the one queued behind it,
// is read aside as a late one (its thread is cut by the next send or a
// release), and the wait takes the next connection under its running timer.
// False when the read ended otherwise.
bool set_aside_unread(PosIpAddressConnector& connector, const ReadResult& read) {
    if (read.data || read.end != ReadEnd::stopped) {
        return false;
    }
    const qor_pos_ip::SocketHandle aside = qor_pos_ip::ip_job().take_silent_connection();
    if (aside == qor_pos_ip::NO_SOCKET) {
        return false;
    }
    qor_pos_ip::LateConnections::read_aside(connector, aside);
    return true;
}

// Finishing: what the host hears of a connection that was read. A cancel
// before any data silences the wait. A reply cut at the size cap is a failed
// check without being checked; one cut at the time cap is checked as at the
// quiet limit. One a cancel's bound cut, unchecked, is logged and not
// reported: its outcome is unknown. A signed reply that lacks the request's reference is logged
// and handed on as a late answer instead, and true says the wait goes on.
bool finish_wait(PosIpAddressConnector& connector, const ReadResult& read) {
    if (qor_pos_ip::ip_job().wait_cancelled() && !read.data) {
        return false;
    }
    if (const auto line = qor_pos_ip::cut_line(read.end)) {
        connector.on_logging(*line);
    }
    if (read.end == ReadEnd::size_cap) {
        connector.on_operation_error(err::INVALID_HASH, "Invalid hash.");
        return false;
    }
    if (read.text.empty()) {
        connector.on_operation_error(err::READ_SOCKET_ERROR, "Unable to read data.");
        return false;
    }
    const std::optional<std::string> checked = connector.checked_reply(read.text);
    if (read.end == ReadEnd::stop_bound && !checked) {
        // Neither a reply nor a failed check: the terminal may have answered.
        connector.on_logging(qor_pos_reply::CANCEL_CUT_LINE);
        return false;
    }
    if (checked && is_signed_body(*checked) && !connector.is_own_reply(*checked)) {
        connector.on_logging(late_reply_line(true, read.text));
        connector.on_late_reply(*checked);
        return true;
    }
    // The empty text is a failed check.
    connector.handle_verified_response(checked ? *checked : std::string());
    return false;
}

}  // namespace

void PosIpAddressConnector::read_response_with_thread() {
    if (timeout == 0) {
        return;
    }
    qor_pos_ip::IpJob& job = qor_pos_ip::ip_job();
    job.reap();
    job.start_wait(
        [this](const std::shared_ptr<ReplyWait>& started, qor_pos_ip::SocketHandle listening, int wait_timeout) {
            try {
                read_response_on_unix(wait_timeout, listening, started);
            } catch (...) {
                // No thread or memory for a part of the wait: its ending has
                // run; the host must not wait forever.
                on_operation_error(err::READ_SOCKET_ERROR, "Unable to read data.");
            }
        });
}

void PosIpAddressConnector::read_response_on_unix(const int& wait_timeout, qor_pos_ip::SocketHandle listening,
                                                  const std::shared_ptr<ReplyWait>& wait) {
    const qor_pos_ip::HostKey terminal = qor_pos_ip::ip_job().last_terminal();
    std::set<std::string> refused;  // outlives the accept threads, which the ending joins
    WaitEnding ending(*this, wait);
    open_wait(*this, wait, wait_timeout);
    // Silence after a whole reply ends it, at most the time-out long.
    const int quiet_limit = std::clamp(wait_timeout, 1, qor_pos_ip::QUIET_LIMIT_MS);
    for (;;) {
        const qor_pos_ip::SocketHandle accepted = await_connection(*this, ending, wait, listening, terminal, refused);
        if (accepted == qor_pos_ip::NO_SOCKET) {
            return;
        }
        ReadResult read;
        if (qor_pos_ip::ip_job().listener_open()) {
            ReplyOwner owner(*this);
            read = qor_pos_ip::read_bounded(accepted, wait->wake_up(), quiet_limit, owner);
        }
        if (read.end == ReadEnd::size_cap) {
            qor_pos_ip::ip_job().close_accepted_descriptor();  // the peer stops sending now
        }
        if (set_aside_unread(*this, read)) {
            continue;
        }
        if (!finish_wait(*this, read) || !reopen_wait(*this, wait)) {
            return;
        }
    }
}

}  // namespace qor

namespace qor {

void PosIpAddressConnector::cancel_waiting_pos_terminal() {
    on_logging(LOG_DIVIDER);
    qor_pos_ip::ip_job().cancel();
    on_logging("Cancel waiting POS terminal...");
}

void PosIpAddressConnector::release() {
    qor_pos_ip::ip_job().dispose();
    outcome.clear();
    remove_log_callback();
}

}  // namespace qor
