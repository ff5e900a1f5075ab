// The steps of a reply wait, as the job takes them under its lock: the
// opening, the timer, the accept thread's hand-over, the first data, the
// time-out and the ending. The wait's body (pos_ip_address_connector_read.cpp)
// runs them in their order; the rest of the job is ip_job.cpp.

#include <algorithm>

#include "ip/ip_job.h"

namespace qor_pos_ip {

void IpJob::open_wait(int wait_timeout) {
    std::lock_guard<std::mutex> lock(job_mutex);
    accepted_fd = NO_SOCKET;
    is_cancelled = wait_flags.cancel_requested;
    wait_flags.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_timeout, 0));
}

void IpJob::start_timer(unsigned long delay, const TimerAction& action) {
    auto started = std::make_shared<TimerTask>(delay, false, action);
    std::lock_guard<std::mutex> lock(job_mutex);
    timer = started;
    wait_flags.timer = started;
    job_changed.notify_all();
}

std::optional<std::chrono::milliseconds> IpJob::reopen_wait() {
    close_accepted_descriptor();
    std::shared_ptr<TimerTask> previous;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        if (is_cancelled) {
            return std::nullopt;
        }
        previous = std::move(wait_flags.timer);
    }
    if (previous) {
        // Disposed of at the answer's first byte: its action, if it began,
        // returns at once. Waited for before the flags it reads are reset.
        previous->completion().wait();
    }
    std::lock_guard<std::mutex> lock(job_mutex);
    wait_flags.accept_done = false;
    wait_flags.accepted = NO_SOCKET;
    wait_flags.accept_cause = 0;
    wait_flags.next_queued = false;
    wait_flags.reply_begun = false;
    wait_flags.timer_disposed = false;
    return std::chrono::ceil<std::chrono::milliseconds>(wait_flags.deadline - std::chrono::steady_clock::now());
}

bool IpJob::hand_over_accepted(const ReplyWait& wait, SocketHandle accepted, int cause, bool retry) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (wait_flags.ended) {
        if (accepted != NO_SOCKET) {
            // Left to the ending, which reads it aside or closes it.
            accepted_fd = accepted;
            wait_flags.accepted = accepted;
            wait_flags.accept_done = true;
        }
        return false;
    }
    if (retry) {
        return true;
    }
    accepted_fd = accepted;
    wait_flags.accepted = accepted;
    wait_flags.accept_cause = cause;
    wait_flags.accept_done = true;
    wait.wake();
    job_changed.notify_all();  // a time-out may be looking
    return false;
}

IpJob::AcceptState IpJob::accept_state() {
    std::lock_guard<std::mutex> lock(job_mutex);
    AcceptState state;
    state.cancelled = is_cancelled;
    state.done = wait_flags.accept_done;
    state.accepted = wait_flags.accepted;
    state.cause = wait_flags.accept_cause;
    return state;
}

bool IpJob::begin_reply() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (is_cancelled || wait_flags.timer_fired) {
        return false;  // a cancel or the time-out came first
    }
    wait_flags.reply_begun = true;
    return true;
}

void IpJob::reply_did_not_begin() {
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        wait_flags.reply_begun = false;
    }
    job_changed.notify_all();
}

ReadStopCause IpJob::read_stop_cause(bool data_taken) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (wait_flags.release_requested || accepted_fd == NO_SOCKET || server_fd == NO_SOCKET) {
        return ReadStopCause::at_once;
    }
    if (wait_flags.next_queued && !data_taken) {
        // The peer's first bytes already in: the connection is read, whatever
        // is queued behind it.
        std::size_t waiting = 0;
        if (bytes_waiting(wait_flags.accepted, waiting) != 0 || waiting == 0) {
            return ReadStopCause::set_aside;
        }
    }
    if (is_cancelled) {
        return wait_flags.timer_fired ? ReadStopCause::timed_out : ReadStopCause::cancelled;
    }
    return ReadStopCause::none;
}

void IpJob::note_next_queued(const ReplyWait& wait, SocketHandle accepted) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!wait_flags.ended && wait_flags.accepted == accepted && !wait_flags.reply_begun) {
        wait_flags.next_queued = true;
        wait.wake();
    }
}

SocketHandle IpJob::take_silent_connection() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!wait_flags.next_queued || is_cancelled || wait_flags.release_requested || accepted_fd != wait_flags.accepted) {
        return NO_SOCKET;
    }
    const SocketHandle aside = accepted_fd.exchange(NO_SOCKET);
    wait_flags.accept_done = false;
    wait_flags.accepted = NO_SOCKET;
    wait_flags.accept_cause = 0;
    wait_flags.next_queued = false;
    wait_flags.reply_begun = false;
    return aside;
}

// Needs job_mutex, which every closing of the descriptors takes too.
bool IpJob::reply_begun_locked(bool look_at_queue) const {
    if (wait_flags.reply_begun) {
        return true;
    }
    if (wait_flags.accept_done) {
        if (wait_flags.accepted == NO_SOCKET || accepted_fd != wait_flags.accepted) {
            return false;
        }
        std::size_t waiting = 0;
        return bytes_waiting(wait_flags.accepted, waiting) == 0 && waiting > 0;
    }
    const SocketHandle listening = server_fd;
    return look_at_queue && listening != NO_SOCKET && connection_queued(listening);
}

bool IpJob::time_out_unless_reply_begun(const ReplyWait& wait, std::chrono::milliseconds grace) {
    // How often the time-out looks again while a reply seems to have begun.
    constexpr std::chrono::milliseconds REPLY_BEGUN_RECHECK{10};
    std::unique_lock<std::mutex> lock(job_mutex);
    job_changed.wait_until(lock, wait_flags.deadline, [&] { return wait_flags.timer_disposed; });
    const auto queue_looked_at_until = std::chrono::steady_clock::now() + grace;
    while (!wait_flags.timer_disposed && reply_begun_locked(std::chrono::steady_clock::now() < queue_looked_at_until)) {
        job_changed.wait_for(lock, REPLY_BEGUN_RECHECK);
    }
    if (wait_flags.timer_disposed) {
        return false;
    }
    // Under the lock: the reading thread sees the flag before it takes any
    // data, so no reply begins after this.
    wait_flags.timer_fired = true;
    is_cancelled = true;
    wait.wake();
    job_changed.wait(lock, [&] { return wait_flags.timer_disposed; });
    return true;
}

void IpJob::with_listener(const std::function<void(SocketHandle listening)>& use) {
    std::lock_guard<std::mutex> lock(job_mutex);
    const SocketHandle listening = server_fd;
    if (listening != NO_SOCKET) {
        use(listening);
    }
}

bool IpJob::stop_accepting(const ReplyWait& wait) {
    cancel_timer();
    std::lock_guard<std::mutex> lock(job_mutex);
    wait_flags.ended = true;
    wait.accept_stop().wake();
    return wait_flags.release_requested;
}

void IpJob::end_wait() {
    std::shared_ptr<TimerTask> last;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        last = std::move(wait_flags.timer);
    }
    if (last) {
        // Cancelled by now: ready at once unless a time-out report runs.
        last->completion().wait();
    }
    reap();
}

}  // namespace qor_pos_ip
