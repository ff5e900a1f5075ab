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

#include "connector/late_answer.h"
#include "ip/bounded_read.h"
#include "ip/ip_job.h"
#include "ip/ip_late_replies.h"
#include "ip/pos_ip_address_connector.h"

namespace qor {

namespace {

// A connection still queued when the time-out comes is given this long to be
// accepted, so that a reply already on its way is not timed out.
constexpr std::chrono::milliseconds QUEUED_CONNECTION_GRACE{250};
// How often the time-out looks again while a reply seems to have begun.
constexpr std::chrono::milliseconds REPLY_BEGUN_RECHECK{10};

using qor_pos_ip::ReadEnd;
using qor_pos_ip::ReadResult;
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
        qor_pos_ip::ip_job().cancel_timer_without_waiting();
        bool released = false;
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
            wait->ended = true;
            wait->accept_stop().wake();
            released = wait->release_requested;
        }
        stop_accept_thread();
        // A cancel's: the answer may still come on a connection not read yet.
        qor_pos_ip::read_unread_connection_aside(connector, *wait);
        qor_pos_ip::LateConnections queued;
        qor_pos_ip::ip_job().close_wait_descriptors(queued);
        if (!released) {
            queued.hand_over(connector, {qor_pos_ip::ip_job().last_terminal()});
        }
        std::shared_ptr<TimerTask> timer;
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
            timer = std::move(wait->timer);
        }
        if (timer) {
            // Cancelled by now: ready at once unless a time-out report runs.
            timer->completion().wait();
        }
        qor_pos_ip::ip_job().reap();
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

// Whether the terminal's reply has begun to come, so that the time-out must
// not end the wait: the reading thread is taking its first data, or the
// accepted connection has bytes waiting, or (while `look_at_queue`) a
// connection is queued that the accept thread is about to take. Needs
// job_mutex, which every closing of the descriptors takes too.
bool reply_begun_locked(const ReplyWait& wait, bool look_at_queue) {
    if (wait.reply_begun) {
        return true;
    }
    if (wait.accept_done) {
        if (wait.accepted == qor_pos_ip::NO_SOCKET || qor_pos_ip::ip_job().accepted_fd != wait.accepted) {
            return false;
        }
        std::size_t waiting = 0;
        return qor_pos_ip::bytes_waiting(wait.accepted, waiting) == 0 && waiting > 0;
    }
    const qor_pos_ip::SocketHandle listening = qor_pos_ip::ip_job().server_fd;
    return look_at_queue && listening != qor_pos_ip::NO_SOCKET && qor_pos_ip::connection_queued(listening);
}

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
    qor_pos_ip::IpJob& state = qor_pos_ip::ip_job();
    {
        std::unique_lock<std::mutex> lock(state.job_mutex);
        state.job_changed.wait_until(lock, wait->deadline, [&] { return wait->timer_disposed; });
        const auto queue_looked_at_until = std::chrono::steady_clock::now() + grace;
        while (!wait->timer_disposed &&
               reply_begun_locked(*wait, std::chrono::steady_clock::now() < queue_looked_at_until)) {
            state.job_changed.wait_for(lock, REPLY_BEGUN_RECHECK);
        }
        if (wait->timer_disposed) {
            return;
        }
        // Under the lock: the reading thread sees the flag before it takes
        // any data, so no reply begins after this.
        wait->timer_fired = true;
        qor_pos_ip::ip_job().is_cancelled = true;
        wait->wake();
        state.job_changed.wait(lock, [&] { return wait->timer_disposed; });
    }
    connector.on_operation_timeout();
}

bool is_terminal(const qor_pos_ip::SocketAddress& peer, const qor_pos_ip::HostKey& terminal) {
    qor_pos_ip::HostKey key;
    return qor_pos_ip::host_key_of(peer, key) && key == terminal;
}

// Watches the listener until `stop`: a connection queued while nothing has
// come on `accepted` is noted for the reading side.
void note_next_connection(ReplyWait& wait, qor_pos_ip::SocketWatch& watch, const qor_pos_ip::WakeUp& stop,
                          qor_pos_ip::SocketHandle accepted) {
    int cause = 0;
    if (watch.wait(stop, std::chrono::milliseconds(-1), cause) != qor_pos_ip::Wake::ready) {
        return;
    }
    std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
    if (!wait.ended && wait.accepted == accepted && !wait.reply_begun) {
        wait.next_queued = true;
        wait.wake();
    }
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
        std::unique_lock<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
        if (wait.ended) {
            if (accepted != qor_pos_ip::NO_SOCKET) {
                // Left to the ending, which reads it aside or closes it.
                qor_pos_ip::ip_job().accepted_fd = accepted;
                wait.accepted = accepted;
                wait.accept_done = true;
            }
            return;
        }
        if (retry) {
            continue;
        }
        qor_pos_ip::ip_job().accepted_fd = accepted;
        wait.accepted = accepted;
        wait.accept_cause = cause;
        wait.accept_done = true;
        wait.wake();
        qor_pos_ip::ip_job().job_changed.notify_all();  // a time-out may be looking
        lock.unlock();
        if (accepted != qor_pos_ip::NO_SOCKET) {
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
    ReplyOwner(PosIpAddressConnector& connector, ReplyWait& wait)
        : connector(connector),
          wait(wait),
          check([&connector](const std::string& so_far) { return connector.checked_reply(so_far).has_value(); }) {}

    qor_pos_ip::ReadStop stop(const std::string& so_far) override {
        // Checked outside the lock; what a cancel reads on for is a whole reply.
        const bool whole = data_taken && qor_pos_ip::ip_job().is_cancelled && check.passes(so_far);
        qor_pos_ip::ReadStop stop;
        std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
        if (wait.release_requested || qor_pos_ip::ip_job().accepted_fd == qor_pos_ip::NO_SOCKET ||
            qor_pos_ip::ip_job().server_fd == qor_pos_ip::NO_SOCKET) {
            stop.at_once = true;
        } else if (wait.next_queued && !data_taken && !data_waiting_locked()) {
            stop.at_once = true;  // set aside for the connection queued behind it
        } else if (qor_pos_ip::ip_job().is_cancelled) {
            if (!data_taken || wait.timer_fired || whole) {
                stop.at_once = true;
            } else {
                if (!cut_at) {
                    cut_at = std::chrono::steady_clock::now() + qor_pos_ip::CANCEL_REPLY_BOUND;
                }
                stop.deadline = cut_at;
            }
        }
        return stop;
    }

    bool take_first_data() override {
        std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
        if (qor_pos_ip::ip_job().is_cancelled || wait.timer_fired) {
            return false;  // a cancel or the time-out came first
        }
        wait.reply_begun = true;
        return true;
    }

    void first_data_not_taken() override {
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
            wait.reply_begun = false;
        }
        qor_pos_ip::ip_job().job_changed.notify_all();
    }

    void taken(const std::string& piece, bool first) override {
        if (first) {
            qor_pos_ip::ip_job().cancel_timer_without_waiting();  // from the first byte on, no time-out applies
        }
        connector.on_logging("Received data: " + piece);
        data_taken = true;
    }

    // A reply that pauses in the middle is not ended by the pause.
    bool silence_ends(const std::string& so_far) override { return check.passes(so_far); }

private:
    // Whether the peer's first bytes are in already: then the connection is
    // read, whatever is queued behind it.
    bool data_waiting_locked() const {
        std::size_t waiting = 0;
        return qor_pos_ip::bytes_waiting(wait.accepted, waiting) == 0 && waiting > 0;
    }

    PosIpAddressConnector& connector;
    ReplyWait& wait;
    // Only the reading thread uses these.
    bool data_taken = false;
    std::optional<std::chrono::steady_clock::time_point> cut_at;  // the cancel's bound, from its first sight
    qor_pos_ip::CheckSoFar check;
};

// Starts the wait's timer (the job's pending one) with the delay given; a
// negative one, widened with its sign, makes it fire at once.
void start_wait_timer(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait, int delay_ms,
                      std::chrono::milliseconds grace) {
    auto timer = std::make_shared<TimerTask>(static_cast<unsigned long>(delay_ms), false,
                                             [&connector, wait, grace] { time_out_wait(connector, wait, grace); });
    std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
    qor_pos_ip::ip_job().timer = timer;
    wait->timer = timer;
    qor_pos_ip::ip_job().job_changed.notify_all();
}

// Opening: the flags of this wait, and its timer, from whose start the
// time-out counts. The listener was opened by the send; connections that came
// since are queued on it.
void open_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait, int wait_timeout) {
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
        qor_pos_ip::ip_job().accepted_fd = qor_pos_ip::NO_SOCKET;
        qor_pos_ip::ip_job().is_cancelled = wait->cancel_requested;
        wait->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_timeout, 0));
    }
    start_wait_timer(connector, wait, wait_timeout, QUEUED_CONNECTION_GRACE);
}

// After another request's answer: the wait takes the next connection under
// what is left of its time-out (none once its deadline has passed: then only
// a reply already begun is read). False when a cancel, release or the
// time-out came meanwhile: the wait ends with no report of its own.
bool reopen_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait) {
    qor_pos_ip::ip_job().close_accepted_descriptor();
    std::shared_ptr<TimerTask> previous;
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
        if (qor_pos_ip::ip_job().is_cancelled) {
            return false;
        }
        previous = std::move(wait->timer);
    }
    if (previous) {
        // Disposed of at the answer's first byte: its action, if it began,
        // returns at once. Waited for before the flags it reads are reset.
        previous->completion().wait();
    }
    std::chrono::milliseconds left{0};
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
        wait->accept_done = false;
        wait->accepted = qor_pos_ip::NO_SOCKET;
        wait->accept_cause = 0;
        wait->next_queued = false;
        wait->reply_begun = false;
        wait->timer_disposed = false;
        left = std::max(std::chrono::ceil<std::chrono::milliseconds>(wait->deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    }
    start_wait_timer(connector, wait, static_cast<int>(left.count()),
                     left.count() > 0 ? QUEUED_CONNECTION_GRACE : std::chrono::milliseconds(0));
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
    qor_pos_ip::SocketHandle accepted = qor_pos_ip::NO_SOCKET;
    int cause = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
            if (qor_pos_ip::ip_job().is_cancelled) {
                return qor_pos_ip::NO_SOCKET;
            }
            if (wait->accept_done) {
                accepted = wait->accepted;
                cause = wait->accept_cause;
                break;
            }
        }
        wait->wake_up().wait();
        wait->drain();
    }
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
bool set_aside_unread(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait,
                      const ReadResult& read) {
    if (read.data || read.end != ReadEnd::stopped) {
        return false;
    }
    qor_pos_ip::SocketHandle aside = qor_pos_ip::NO_SOCKET;
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::ip_job().job_mutex);
        if (!wait->next_queued || qor_pos_ip::ip_job().is_cancelled || wait->release_requested ||
            qor_pos_ip::ip_job().accepted_fd != wait->accepted) {
            return false;
        }
        aside = qor_pos_ip::ip_job().accepted_fd.exchange(qor_pos_ip::NO_SOCKET);
        wait->accept_done = false;
        wait->accepted = qor_pos_ip::NO_SOCKET;
        wait->accept_cause = 0;
        wait->next_queued = false;
        wait->reply_begun = false;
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
    if (qor_pos_ip::ip_job().is_cancelled && !read.data) {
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
        connector.on_logging("Reply cut by a cancel.");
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
    const std::shared_ptr<ReplyWait> wait = job.start_wait(
        timeout,
        [this](const std::shared_ptr<ReplyWait>& started, qor_pos_ip::SocketHandle listening, int wait_timeout) {
            try {
                read_response_on_unix(wait_timeout, listening, started);
            } catch (...) {
                // No thread or memory for a part of the wait: its ending has
                // run; the host must not wait forever.
                on_operation_error(err::READ_SOCKET_ERROR, "Unable to read data.");
            }
        });
    if (wait) {
        job.join_wait(wait);
    }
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
        if (qor_pos_ip::ip_job().server_fd != qor_pos_ip::NO_SOCKET) {
            ReplyOwner owner(*this, *wait);
            read = qor_pos_ip::read_bounded(accepted, wait->wake_up(), quiet_limit, owner);
        }
        if (read.end == ReadEnd::size_cap) {
            qor_pos_ip::ip_job().close_accepted_descriptor();  // the peer stops sending now
        }
        if (set_aside_unread(*this, wait, read)) {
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
