// The receiving half of an IP job: listening on port 9005 for the terminal's
// reply connection, reading and verifying the reply under the time-out, and
// the cancel and release that end a wait.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ip/ip_descriptors.h"
#include "ip/ip_job_state.h"
#include "ip/pos_ip_address_connector.h"
#include "ip/qor_pos_ip.h"

namespace qor {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 3072;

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
        qor_pos_ip::cancel_timer();
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
            wait->ended = true;
            const int listening = qor_pos_ip::server_fd;
            if (listening != -1) {
                // Closing alone does not wake a blocked accept everywhere.
                (void)::shutdown(listening, SHUT_RDWR);
            }
        }
        if (accept_thread.joinable()) {
            accept_thread.join();
        }
        qor_pos_ip::close_wait_descriptors();
        std::shared_ptr<TimerTask> timer;
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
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
    bool stalled = false;  // data came, then the connection stayed silent too long
};

bool wait_is_over() {
    return qor_pos_ip::is_cancelled || qor_pos_ip::accepted_fd == -1 || qor_pos_ip::server_fd == -1;
}

// The time-out action, on the timer's thread. A timer disposed of before it
// fired (first data, cancel, the wait's end) reports nothing. Otherwise it
// ends the wait and reports only once the reading side has disposed of the
// timer, so the report always follows the wait's teardown.
void time_out_wait(PosIpAddressConnector& connector, const std::shared_ptr<ReplyWait>& wait) {
    WorkerThreadMark worker;
    {
        std::unique_lock<std::mutex> lock(qor_pos_ip::job_mutex);
        if (wait->timer_disposed) {
            return;
        }
        wait->timer_fired = true;
        qor_pos_ip::is_cancelled = true;
        wait->wake();
        qor_pos_ip::job_changed.wait(lock, [&] { return wait->timer_disposed; });
    }
    connector.on_operation_timeout();
}

bool is_terminal(const sockaddr_storage& peer, const qor_pos_ip::HostKey& terminal) {
    qor_pos_ip::HostKey key;
    return qor_pos_ip::host_key_of(reinterpret_cast<const sockaddr*>(&peer), key) && key == terminal;
}

// The accept thread: takes the first connection from the terminal's own
// address; any other peer is closed unread and the accept goes on. A result
// that arrives after the wait has ended is closed, never handed over.
void accept_reply_connection(PosIpAddressConnector& connector, ReplyWait& wait, int listening,
                             const qor_pos_ip::HostKey& terminal) {
    WorkerThreadMark worker;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int accepted = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        const bool retry = accepted < 0 && (errno == EINTR || errno == ECONNABORTED);
        if (accepted >= 0 && !is_terminal(peer, terminal)) {
            (void)::close(accepted);
            connector.on_logging("Refused reply connection from " +
                                 qor_pos_ip::host_text(reinterpret_cast<const sockaddr*>(&peer)));
            continue;
        }
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        if (wait.ended) {
            if (accepted >= 0) {
                (void)::close(accepted);
            }
            return;
        }
        if (retry) {
            continue;
        }
        qor_pos_ip::accepted_fd = accepted;
        wait.accepted = accepted;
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
// that stays open and silent for the time-out ends the read as stalled.
ReadOutcome read_reply(PosIpAddressConnector& connector, ReplyWait& wait, int accepted, int wait_timeout) {
    ReadOutcome outcome;
    char buffer[READ_BUFFER_SIZE] = {};
    bool previous_read_had_data = false;
    bool peer_done = false;
    const int idle_bound = wait_timeout > 0 ? wait_timeout : 1;
    for (;;) {
        pollfd entries[2] = {{wait.wake_fd(), POLLIN, 0}, {accepted, POLLIN, 0}};
        const nfds_t watched = peer_done ? 1 : 2;
        const int ready = ::poll(entries, watched, outcome.data_received ? idle_bound : -1);
        if (ready == 0) {
            outcome.stalled = true;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // the poll itself failed: take what has come
        }
        if ((entries[0].revents & POLLIN) != 0) {
            wait.drain();
        }
        if (!peer_done && entries[1].revents != 0) {
            const ssize_t count = ::read(accepted, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count > 0) {
                if (!outcome.data_received) {
                    qor_pos_ip::cancel_timer();  // from the first byte on, no time-out applies
                }
                const void* nul = std::memchr(buffer, '\0', static_cast<std::size_t>(count));
                const std::size_t kept =
                    nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                        : static_cast<std::size_t>(count);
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

}  // namespace

void PosIpAddressConnector::read_response_with_thread() {
    if (timeout == 0) {
        return;
    }
    qor_pos_ip::cancel_reading_thread();
    std::shared_ptr<ReplyWait> wait;
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        if (qor_pos_ip::reading_thread) {
            return;  // another host thread is already waiting for this job
        }
        if (!send_pending.exchange(false)) {
            return;  // no request of ours is out
        }
        try {
            wait = std::make_shared<ReplyWait>();
            qor_pos_ip::current_wait = wait;
            qor_pos_ip::reading_thread = std::make_unique<std::thread>(
                [this, wait, wait_timeout = timeout.load(), family = address_family.load()] {
                    WorkerThreadMark worker;
                    try {
                        read_response_on_unix(wait_timeout, family, wait);
                    } catch (...) {
                        // No thread or memory for a part of the wait: its
                        // ending has run; the host must not wait forever.
                        on_operation_error(err::READ_SOCKET_ERROR, "Unable to read data.");
                    }
                    std::lock_guard<std::mutex> finished(qor_pos_ip::job_mutex);
                    wait->reading_finished = true;
                    qor_pos_ip::job_changed.notify_all();
                });
        } catch (...) {
            qor_pos_ip::current_wait.reset();
            send_pending = true;
            throw;
        }
    }
    std::unique_lock<std::mutex> lock(qor_pos_ip::job_mutex);
    qor_pos_ip::job_changed.wait(lock, [&] { return wait->reading_finished; });
    // The handle is still this wait's unless cancel_reading_thread discarded
    // it (a later wait would have replaced current_wait too).
    if (qor_pos_ip::reading_thread && qor_pos_ip::current_wait == wait) {
        // The thread takes no lock after setting the flag: the join is short.
        qor_pos_ip::reading_thread->join();
        qor_pos_ip::reading_thread.reset();
    }
    if (qor_pos_ip::current_wait == wait) {
        qor_pos_ip::current_wait.reset();
    }
    qor_pos_ip::job_changed.notify_all();
}

void PosIpAddressConnector::read_response_on_unix(const int& wait_timeout, const int& family,
                                                  const std::shared_ptr<ReplyWait>& wait) {
    const int listening = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    qor_pos_ip::server_fd = listening;
    WaitEnding ending(wait);
    if (listening < 0) {
        on_operation_error(err::OPEN_SOCKET_ERROR,
                           "Connection error. [socket() server_fd = " + std::to_string(listening) + "]");
        return;
    }
    const int reuse = 1;
    const int option = ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (option < 0) {
        on_operation_error(err::OPEN_SOCKET_ERROR,
                           "Connection error. [setsockopt() = " + std::to_string(option) + "]");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        qor_pos_ip::accepted_fd = -1;
        qor_pos_ip::is_cancelled = wait->cancel_requested;
    }

    // The time-out counts from here. A negative time-out, widened with its
    // sign, makes the timer fire at once.
    auto timer = std::make_shared<TimerTask>(static_cast<unsigned long>(wait_timeout), false,
                                             [this, wait] { time_out_wait(*this, wait); });
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        qor_pos_ip::timer = timer;
        wait->timer = timer;
        qor_pos_ip::job_changed.notify_all();
    }

    const qor_pos_ip::SocketAddress local = qor_pos_ip::make_wildcard_address(family, RESPONSE_PORT);
    const int bound = ::bind(listening, local.get(), local.length);
    if (bound < 0 && !qor_pos_ip::is_cancelled) {
        on_connection_error(
            "Connection error. The required host IP & port are being used by other service. [bind() = " +
            std::to_string(bound) + "]");
        return;
    }
    const int listened = ::listen(listening, 1);
    if (listened < 0 && !qor_pos_ip::is_cancelled) {
        on_connection_error(
            "Connection error. Listening incoming connection isn't allowed. Please check Firewall. [listen() = " +
            std::to_string(listened) + "]");
        return;
    }

    qor_pos_ip::HostKey terminal;
    {
        std::lock_guard<std::mutex> lock(members_mutex);
        terminal = terminal_host;
    }
    ending.accept_thread = std::thread([this, wait, listening, terminal] {
        accept_reply_connection(*this, *wait, listening, terminal);
    });

    // Awaiting the connection: the accept thread, a cancel and the time-out
    // each wake this poll.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
            if (wait->accept_done || qor_pos_ip::is_cancelled) {
                break;
            }
        }
        pollfd wake{wait->wake_fd(), POLLIN, 0};
        if (::poll(&wake, 1, -1) > 0) {
            wait->drain();
        }
    }
    if (qor_pos_ip::is_cancelled) {
        return;
    }
    int accepted = -1;
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        accepted = wait->accepted;
    }
    if (accepted < 0) {
        on_connection_error("Connection error. [accept() = " + std::to_string(accepted) + "]");
        return;
    }

    ReadOutcome outcome;
    if (qor_pos_ip::server_fd != -1) {
        outcome = read_reply(*this, *wait, accepted, wait_timeout);
    }
    if (qor_pos_ip::is_cancelled && !outcome.data_received) {
        return;
    }
    if (outcome.stalled) {
        on_operation_timeout();
        return;
    }
    if (!outcome.reply.empty()) {
        verify_response(outcome.reply);
    } else {
        on_operation_error(err::READ_SOCKET_ERROR, "Unable to read data.");
    }
}

}  // namespace qor

namespace qor {

void PosIpAddressConnector::handle_verified_response(const std::string& response) {
    if (response.empty()) {
        on_operation_error(err::INVALID_HASH, "Invalid hash.");
        return;
    }
    outcome.report_received(response);
}

void PosIpAddressConnector::on_operation_timeout() {
    on_logging("Operation timeout!");
    outcome.report_timeout();
}

void PosIpAddressConnector::cancel_waiting_pos_terminal() {
    on_logging(LOG_DIVIDER);
    {
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        qor_pos_ip::is_cancelled = true;
        if (qor_pos_ip::current_wait) {
            qor_pos_ip::current_wait->cancel_requested = true;
            qor_pos_ip::current_wait->wake();
        }
    }
    qor_pos_ip::cancel_timer();
    on_logging("Cancel waiting POS terminal...");
}

void PosIpAddressConnector::release() {
    // A running wait ends as a cancel ends it, and is waited for, unless this
    // is one of the job's own threads (a callable releasing from inside it).
    qor_pos_ip::end_current_wait();
    qor_pos_ip::cancel_timer();
    if (!qor_pos_ip::on_worker_thread()) {
        std::unique_lock<std::mutex> lock(qor_pos_ip::job_mutex);
        qor_pos_ip::job_changed.wait(lock, [] {
            return !qor_pos_ip::job_running_locked() && !qor_pos_ip::current_wait &&
                   qor_pos_ip::sends_in_progress == 0;
        });
    }
    qor_pos_ip::cancel_reading_thread();
    qor_pos_ip::close_socket();
    outcome.clear();
    remove_log_callback();
}

}  // namespace qor
