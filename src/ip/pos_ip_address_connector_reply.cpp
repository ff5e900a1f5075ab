// The receiving half of an IP job: accepting the terminal's reply connection
// on the listener the send opened on port 9005, reading and verifying the
// reply under the time-out, and the cancel and release that end a wait.

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "ip/ip_descriptors.h"
#include "ip/ip_job_state.h"
#include "ip/pos_ip_address_connector.h"
#include "ip/qor_pos_ip.h"

namespace qor {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 3072;
// Once data has come, this much silence on a connection the terminal keeps
// open ends the reply as a close would (capped further by the time-out).
constexpr int QUIET_LIMIT_MS = 3000;

using qor_pos_ip::ReplyWait;

using qor_pos_ip::WorkerThreadMark;

// Every ending of a wait, in its fixed order: the timer is disposed of, the
// accept thread is woken and joined, the descriptors are closed, and a
// time-out report that has begun is waited for, so that the wait returns only
// once the job's last outcome has been reported.
class WaitEnding {
public:
    explicit WaitEnding(std::shared_ptr<ReplyWait> wait) : wait(std::move(wait)) {}
    WaitEnding(const WaitEnding&) = delete;
    WaitEnding& operator=(const WaitEnding&) = delete;

    ~WaitEnding() {
        qor_pos_ip::cancel_timer_without_waiting();
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
            wait->ended = true;
            wait->accept_stop().wake();
        }
        if (accept_thread.joinable()) {
            accept_thread.join();
        }
        qor_pos_ip::close_wait_descriptors();
        std::shared_ptr<TimerTask> timer;
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
            timer = std::move(wait->timer);
        }
        if (timer) {
            // Cancelled by now: ready at once unless a time-out report runs.
            timer->completion().wait();
        }
    }

    std::thread accept_thread;

private:
    std::shared_ptr<ReplyWait> wait;
};

// What the read of the accepted connection brought.
struct ReadOutcome {
    std::string reply;
    bool data_received = false;
};

bool wait_is_over() {
    return qor_pos_ip::is_cancelled || qor_pos_ip::accepted_fd == qor_pos_ip::NO_SOCKET ||
           qor_pos_ip::server_fd == qor_pos_ip::NO_SOCKET;
}

// The time-out action, on the timer's thread. A timer disposed of before it
// fired (first data, cancel, the wait's end) reports nothing. Otherwise it
// ends the wait and reports only once the reading side has disposed of the
// timer, so the report always follows the wait's teardown.
void time_out_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait) {
    WorkerThreadMark worker;
    {
        std::unique_lock<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
        if (wait->timer_disposed) {
            return;
        }
        wait->timer_fired = true;
        qor_pos_ip::is_cancelled = true;
        wait->wake();
        qor_pos_ip::module_state().job_changed.wait(lock, [&] { return wait->timer_disposed; });
    }
    connector.on_operation_timeout();
}

bool is_terminal(const qor_pos_ip::SocketAddress& peer, const qor_pos_ip::HostKey& terminal) {
    qor_pos_ip::HostKey key;
    return qor_pos_ip::host_key_of(peer, key) && key == terminal;
}

// The accept thread: takes the first connection from the terminal's own
// address; any other peer is closed unread and the accept goes on, and each
// such address is logged once per wait, so a flood does not fill the log. A
// result that arrives after the wait has ended is closed, never handed over.
// Between connections it waits on the listener and on the wait's accept stop.
void accept_reply_connection(PosIpAddressConnector& connector, ReplyWait& wait,
                             qor_pos_ip::SocketHandle listening, const qor_pos_ip::HostKey& terminal) {
    WorkerThreadMark worker;
    std::set<std::string> refused;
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
        std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
        if (wait.ended) {
            if (accepted != qor_pos_ip::NO_SOCKET) {
                qor_pos_ip::close_socket_handle(accepted);
            }
            return;
        }
        if (retry) {
            continue;
        }
        qor_pos_ip::accepted_fd = accepted;
        wait.accepted = accepted;
        wait.accept_cause = cause;
        wait.accept_done = true;
        wait.wake();
        return;
    }
}

// Reads the reply until the terminal closes the connection after sending
// something. Each read waits on the socket and on the wake-up descriptor, so
// a cancel, the time-out or release ends a blocked read. A connection closed
// before any data is not polled again: the wait sleeps until it is ended
// instead of spinning on reads of nothing. Once data has come, a connection
// that stays open and silent for the quiet limit ends the reply as if the
// terminal had closed it.
ReadOutcome read_reply(PosIpAddressConnector& connector, ReplyWait& wait, qor_pos_ip::SocketHandle accepted,
                       int wait_timeout) {
    ReadOutcome outcome;
    char buffer[READ_BUFFER_SIZE] = {};
    bool previous_read_had_data = false;
    bool peer_done = false;
    const int quiet_limit = std::clamp(wait_timeout, 1, QUIET_LIMIT_MS);
    qor_pos_ip::SocketWatch watch(accepted, qor_pos_ip::WatchFor::data);
    for (;;) {
        if (peer_done) {
            wait.wake_up().wait();
            wait.drain();
            if (wait_is_over()) {
                break;
            }
            continue;
        }
        int cause = 0;
        const auto bound = std::chrono::milliseconds(outcome.data_received ? quiet_limit : -1);
        const qor_pos_ip::Wake woke = watch.wait(wait.wake_up(), bound, cause);
        if (woke == qor_pos_ip::Wake::timed_out) {
            break;  // silent since the last data: take what has come as the reply
        }
        if (woke == qor_pos_ip::Wake::failed) {
            break;  // the wait itself failed: take what has come
        }
        if (woke == qor_pos_ip::Wake::woken) {
            wait.drain();
        } else {
            std::size_t count = 0;
            cause = qor_pos_ip::receive_some(accepted, buffer, sizeof buffer, count);
            if (cause != 0 && qor_pos_ip::is_retry(cause)) {
                continue;
            }
            if (count > 0) {
                if (!outcome.data_received) {
                    qor_pos_ip::cancel_timer_without_waiting();  // from the first byte on, no time-out applies
                }
                const void* nul = std::memchr(buffer, '\0', count);
                const std::size_t kept = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : count;
                const std::string chunk(buffer, kept);
                outcome.reply += chunk;
                connector.on_logging("Received data: " + chunk);
                outcome.data_received = true;
            } else if (previous_read_had_data) {
                break;  // the terminal closed its connection: the reply is complete
            } else {
                peer_done = true;  // nothing more can come on this connection
            }
            previous_read_had_data = count > 0;
        }
        if (wait_is_over()) {
            break;
        }
    }
    return outcome;
}

// Opening: the flags of this wait, and its timer, from whose start the
// time-out counts. The listener was opened by the send; connections that came
// since are queued on it.
void open_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait, int wait_timeout) {
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
        qor_pos_ip::accepted_fd = qor_pos_ip::NO_SOCKET;
        qor_pos_ip::is_cancelled = wait->cancel_requested;
    }
    // A negative time-out, widened with its sign, makes the timer fire at once.
    auto timer = std::make_shared<TimerTask>(static_cast<unsigned long>(wait_timeout), false,
                                             [&connector, wait] { time_out_wait(connector, wait); });
    std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
    qor_pos_ip::module_state().timer = timer;
    wait->timer = timer;
    qor_pos_ip::module_state().job_changed.notify_all();
}

// Awaiting the connection: the accept thread, a cancel and the time-out each
// set the wait's wake-up. Returns the terminal's connection, or NO_SOCKET when
// the wait ended without one (a failed accept is reported here).
qor_pos_ip::SocketHandle await_connection(PosIpAddressConnector& connector, WaitEnding& ending,
                                          const std::shared_ptr<ReplyWait>& wait,
                                          qor_pos_ip::SocketHandle listening, const qor_pos_ip::HostKey& terminal) {
    ending.accept_thread = std::thread([&connector, wait, listening, terminal] {
        accept_reply_connection(connector, *wait, listening, terminal);
    });
    qor_pos_ip::SocketHandle accepted = qor_pos_ip::NO_SOCKET;
    int cause = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
            if (qor_pos_ip::is_cancelled) {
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

// Finishing: what the host hears of a connection that was read. A cancel
// before any data silences the wait.
void finish_wait(PosIpAddressConnector& connector, const ReadOutcome& outcome) {
    if (qor_pos_ip::is_cancelled && !outcome.data_received) {
        return;
    }
    if (!outcome.reply.empty()) {
        connector.verify_response(outcome.reply);
    } else {
        connector.on_operation_error(err::READ_SOCKET_ERROR, "Unable to read data.");
    }
}

}  // namespace

void PosIpAddressConnector::read_response_with_thread() {
    if (timeout == 0) {
        return;
    }
    qor_pos_ip::cancel_reading_thread();
    std::shared_ptr<ReplyWait> wait;
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
        if (qor_pos_ip::module_state().reading_thread) {
            return;  // another host thread is already waiting for this job
        }
        if (!send_pending.exchange(false)) {
            return;  // no request of ours is out
        }
        const qor_pos_ip::SocketHandle listening = qor_pos_ip::server_fd;
        if (listening == qor_pos_ip::NO_SOCKET) {
            return;  // a cancel or release closed the send's listener: nothing to wait for
        }
        try {
            wait = std::make_shared<ReplyWait>();
            qor_pos_ip::module_state().current_wait = wait;
            qor_pos_ip::module_state().reading_thread = std::make_unique<std::thread>(
                [this, wait, listening, wait_timeout = timeout.load()] {
                    WorkerThreadMark worker;
                    try {
                        read_response_on_unix(wait_timeout, listening, wait);
                    } catch (...) {
                        // No thread or memory for a part of the wait: its
                        // ending has run; the host must not wait forever.
                        on_operation_error(err::READ_SOCKET_ERROR, "Unable to read data.");
                    }
                    std::lock_guard<std::mutex> finished(qor_pos_ip::module_state().job_mutex);
                    wait->reading_finished = true;
                    qor_pos_ip::module_state().job_changed.notify_all();
                });
        } catch (...) {
            qor_pos_ip::module_state().current_wait.reset();
            send_pending = true;
            throw;
        }
    }
    std::unique_lock<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
    qor_pos_ip::module_state().job_changed.wait(lock, [&] { return wait->reading_finished; });
    // The handle is still this wait's unless cancel_reading_thread discarded
    // it (a later wait would have replaced current_wait too).
    if (qor_pos_ip::module_state().reading_thread && qor_pos_ip::module_state().current_wait == wait) {
        // The thread takes no lock after setting the flag: the join is short.
        qor_pos_ip::module_state().reading_thread->join();
        qor_pos_ip::module_state().reading_thread.reset();
    }
    if (qor_pos_ip::module_state().current_wait == wait) {
        qor_pos_ip::module_state().current_wait.reset();
    }
    qor_pos_ip::module_state().job_changed.notify_all();
}

void PosIpAddressConnector::read_response_on_unix(const int& wait_timeout, qor_pos_ip::SocketHandle listening,
                                                  const std::shared_ptr<ReplyWait>& wait) {
    qor_pos_ip::HostKey terminal;
    {
        std::lock_guard<std::mutex> lock(members_mutex);
        terminal = terminal_host;
    }
    WaitEnding ending(wait);
    open_wait(*this, wait, wait_timeout);
    const qor_pos_ip::SocketHandle accepted = await_connection(*this, ending, wait, listening, terminal);
    if (accepted == qor_pos_ip::NO_SOCKET) {
        return;
    }
    ReadOutcome outcome;
    if (qor_pos_ip::server_fd != qor_pos_ip::NO_SOCKET) {
        outcome = read_reply(*this, *wait, accepted, wait_timeout);
    }
    finish_wait(*this, outcome);
}

}  // namespace qor

namespace qor {

void PosIpAddressConnector::cancel_waiting_pos_terminal() {
    on_logging(LOG_DIVIDER);
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
        qor_pos_ip::is_cancelled = true;
        qor_pos_ip::cancel_job_locked();
    }
    qor_pos_ip::cancel_timer_without_waiting();
    on_logging("Cancel waiting POS terminal...");
}

void PosIpAddressConnector::release() {
    // A running wait ends as a cancel ends it, and is waited for, unless this
    // is one of the job's own threads (a callable releasing from inside it).
    qor_pos_ip::end_job();
    qor_pos_ip::cancel_timer_without_waiting();
    if (!qor_pos_ip::on_worker_thread()) {
        std::unique_lock<std::mutex> lock(qor_pos_ip::module_state().job_mutex);
        qor_pos_ip::module_state().job_changed.wait(lock, [] {
            return !qor_pos_ip::job_running_locked() && !qor_pos_ip::module_state().current_wait &&
                   qor_pos_ip::module_state().sends_in_progress == 0;
        });
    }
    qor_pos_ip::cancel_reading_thread();
    qor_pos_ip::close_socket();
    outcome.clear();
    remove_log_callback();
}

}  // namespace qor
