#include "ip/ip_job.h"

#include <algorithm>
#include <utility>

#include "ip/ip_late_replies.h"

namespace qor_pos_ip {

namespace {

thread_local bool worker_thread = false;

// How long the next send waits for the late readers to say whether an
// answer is half in on theirs.
constexpr std::chrono::milliseconds SETTLE_ANSWER_BOUND{1000};

// Callers hold job_mutex, so a descriptor is closed once and never while
// another thread waits on it.
void close_one(std::atomic<SocketHandle>& descriptor) {
    const SocketHandle socket = descriptor.exchange(NO_SOCKET);
    if (socket != NO_SOCKET) {
        close_socket_handle(socket);
    }
}

void join_all(std::vector<std::shared_ptr<LateReply>>& readers) {
    for (const auto& late : readers) {
        if (late->thread.joinable()) late->thread.join();
    }
}

}  // namespace

IpJob& ip_job() {
    static IpJob* const job = new IpJob;
    return *job;
}

void close_socket() { ip_job().close_socket(); }

bool on_worker_thread() { return worker_thread; }

WorkerThreadMark::WorkerThreadMark() : previous(worker_thread) { worker_thread = true; }

WorkerThreadMark::~WorkerThreadMark() { worker_thread = previous; }

SendInProgress::SendInProgress() {
    std::lock_guard<std::mutex> lock(ip_job().job_mutex);
    ++ip_job().sends_in_progress;
}

SendInProgress::~SendInProgress() {
    std::lock_guard<std::mutex> lock(ip_job().job_mutex);
    --ip_job().sends_in_progress;
    ip_job().job_changed.notify_all();
}

void IpJob::forget_pending_send() { send_pending = false; }

void IpJob::send_written(const SocketAddress& terminal, int timeout_ms) {
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        host_key_of(terminal, terminal_host);
        pending_timeout = timeout_ms;
    }
    send_pending = true;
}

HostKey IpJob::last_terminal() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return terminal_host;
}

void IpJob::keep_late_reply(const std::shared_ptr<LateReply>& late, std::function<void()> read) {
    std::lock_guard<std::mutex> lock(job_mutex);
    // Room first: once the thread runs, storing it must not fail.
    late_replies.reserve(late_replies.size() + 1);
    late->thread = std::thread(std::move(read));
    late_replies.push_back(late);
}

void IpJob::keep_unread_connection(const std::shared_ptr<LateReply>& late, std::function<void(SocketHandle)> read) {
    std::lock_guard<std::mutex> lock(job_mutex);
    const WaitFlags& wait = wait_flags;
    const SocketHandle unread = accepted_fd;
    if ((!wait.cancel_requested && !wait.timer_fired) || wait.release_requested || wait.reply_begun ||
        unread == NO_SOCKET || unread != wait.accepted) {
        return;
    }
    late_replies.reserve(late_replies.size() + 1);
    late->thread = std::thread([read = std::move(read), unread] { read(unread); });
    accepted_fd = NO_SOCKET;
    late_replies.push_back(late);
}

std::uint64_t IpJob::open_request() {
    std::lock_guard<std::mutex> lock(job_mutex);
    job_changed.notify_all();
    return requests.open();
}

bool IpJob::enter_wait(std::uint64_t number) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return requests.enter_wait(number);
}

bool IpJob::leave_wait(std::uint64_t number) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!requests.leave_wait(number)) return true;
    job_changed.notify_all();
    return request_ended_locked();
}

void IpJob::stop_request(std::uint64_t number) {
    LateConnections dropped;  // reset once the lock is let go
    stop_request_keeping_queued(number, dropped);
}

void IpJob::stop_request_keeping_queued(std::uint64_t number, LateConnections& queued) {
    std::shared_ptr<TimerTask> disposed;
    {
        // One hold of the lock: the request cannot end and the next one be
        // opened between the test and the cancel. A send handed over but not
        // registered yet starts cancelled.
        std::lock_guard<std::mutex> lock(job_mutex);
        if (!requests.stop(number)) return;
        is_cancelled = true;
        cancel_locked(&queued);
        disposed = take_timer_locked();
    }
    if (disposed) disposed->cancel_timer();
}

bool IpJob::wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(job_mutex);
    return qor::wait_until_ended(lock, job_changed, deadline,
                                 [&] { return number != requests.current() || request_ended_locked(); });
}

bool IpJob::request_ended_locked() const { return requests.settled() && !current_send && !is_running_locked(); }

IpJob::Send IpJob::start_send() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (current_send) {
        return Send(*this, nullptr);
    }
    requests.open_unless_handed_over();
    auto own = std::make_shared<const WakeUp>();
    send_request = requests.current();
    // Stopped before it got here (a cancel or release right after the
    // hand-over): it stops as a cancelled send does.
    send_cancelled = requests.is_stopped();
    request_writing = false;
    current_send = own;
    return Send(*this, std::move(own));
}

IpJob::Send::~Send() { job.end_send(own); }

void IpJob::end_send(const std::shared_ptr<const WakeUp>& own) {
    if (!own) {
        return;
    }
    std::lock_guard<std::mutex> lock(job_mutex);
    current_send.reset();
    if (send_request == requests.current()) requests.send_returned();
    job_changed.notify_all();
}

bool IpJob::begin_writing_request() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (send_cancelled) return false;
    request_writing = true;
    return true;
}

bool IpJob::send_cancel_requested() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return send_cancelled;
}

bool IpJob::start_wait(const WaitBody& body) {
    std::shared_ptr<ReplyWait> wait;
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        if (reading_thread) {
            return false;  // another host thread is already waiting for this job
        }
        if (requests.is_stopped()) {
            return false;  // the request was stopped before its wait began
        }
        if (!send_pending.exchange(false)) {
            return false;  // no request of ours is out
        }
        const SocketHandle listening = server_fd;
        if (listening == NO_SOCKET) {
            return false;  // a cancel or release closed the send's listener: nothing to wait for
        }
        try {
            wait = std::make_shared<ReplyWait>();
            number = waits_started + 1;
            reading_thread =
                std::make_unique<std::thread>([this, wait, number, listening, wait_timeout = pending_timeout, body] {
                    {
                        WorkerThreadMark worker;
                        body(wait, listening, wait_timeout);
                    }
                    std::lock_guard<std::mutex> finished(job_mutex);
                    waits_finished = number;
                    job_changed.notify_all();
                });
        } catch (...) {
            send_pending = true;
            throw;
        }
        waits_started = number;
        wait_flags = WaitFlags{};
        current_wait = wait;
    }
    join_wait(wait, number);
    return true;
}

void IpJob::join_wait(const std::shared_ptr<ReplyWait>& wait, std::uint64_t number) {
    std::unique_lock<std::mutex> lock(job_mutex);
    job_changed.wait(lock, [&] { return waits_finished >= number; });
    // The handle is still this wait's unless reap() discarded it (a later
    // wait would have replaced current_wait too).
    if (reading_thread && current_wait == wait) {
        // The thread takes no lock after setting the number: the join is short.
        reading_thread->join();
        reading_thread.reset();
    }
    if (current_wait == wait) {
        current_wait.reset();
    }
    job_changed.notify_all();
}

void IpJob::cancel_locked(LateConnections* queued) {
    if (current_wait) {
        is_cancelled = true;
        wait_flags.cancel_requested = true;
        current_wait->wake();
    } else if (current_send && !request_writing) {
        // The send closes its own descriptors when it sees the flag.
        send_cancelled = true;
        current_send->wake();
    } else {
        // No wait has taken the listener, and a send that has begun to write
        // no longer touches it.
        if (queued) queued->take_queued_locked(server_fd);
        close_listener_locked();
    }
}

void IpJob::cancel() { cancel_by(CancelBy::host); }

void IpJob::cancel_by(CancelBy by) {
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        if (by == CancelBy::host) {
            is_cancelled = true;
        } else if (current_wait) {
            wait_flags.release_requested = true;
        }
        cancel_locked();
    }
    cancel_timer();
}

void IpJob::reap_reading_thread() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (reading_thread && current_wait && waits_finished == waits_started) {
        // The thread takes no lock after setting the number: the join is short.
        reading_thread->join();
        reading_thread.reset();
        // That wait is over: left as the current one, it would keep the
        // next send from closing a listener no wait took, and take the
        // cancel meant for that send.
        current_wait.reset();
        job_changed.notify_all();
    }
}

void IpJob::reap_late_replies() {
    std::vector<std::shared_ptr<LateReply>> readers;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        std::vector<std::shared_ptr<LateReply>> running;
        for (auto& late : late_replies) {
            (late->finished ? readers : running).push_back(late);
        }
        late_replies.swap(running);
    }
    join_all(readers);
}

void IpJob::reap() {
    reap_reading_thread();
    reap_late_replies();
}

void IpJob::dispose() {
    // A running wait ends as a cancel ends it, and is waited for, unless this
    // is one of the job's own threads (a callable releasing from inside it).
    cancel_by(CancelBy::release);
    cancel_timer();
    if (!on_worker_thread()) {
        std::unique_lock<std::mutex> lock(job_mutex);
        job_changed.wait(lock, [this] { return !is_running_locked() && !current_wait && sends_in_progress == 0; });
    }
    reap_reading_thread();
    close_socket();
    cut_late_replies();
}

std::shared_ptr<TimerTask> IpJob::take_timer_locked() {
    std::shared_ptr<TimerTask> disposed = std::move(timer);
    timer.reset();
    if (disposed && current_wait && wait_flags.timer == disposed) {
        wait_flags.timer_disposed = true;
    }
    job_changed.notify_all();
    return disposed;
}

void IpJob::cancel_timer() {
    std::shared_ptr<TimerTask> disposed;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        disposed = take_timer_locked();
    }
    if (disposed) {
        disposed->cancel_timer();
    }
}

std::optional<bool> IpJob::late_reply_ends(const LateReply& late) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (late.settle_requested && late.settled == LateReply::Settled::undecided) {
        return std::nullopt;
    }
    return late.settled == LateReply::Settled::ends;
}

void IpJob::settle_late_reply(LateReply& late, bool half_in) {
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        late.settled = half_in ? LateReply::Settled::spared : LateReply::Settled::ends;
    }
    job_changed.notify_all();
}

void IpJob::late_reply_finished(LateReply& late) {
    {
        // Under the lock: the next send may be waiting for this reader's answer.
        std::lock_guard<std::mutex> lock(job_mutex);
        late.finished = true;
    }
    job_changed.notify_all();
}

void IpJob::cut_late_replies() {
    cut_late_replies_but([](const LateReply&) { return false; });
}

void IpJob::cut_settled_late_replies() {
    {
        std::unique_lock<std::mutex> lock(job_mutex);
        std::vector<std::shared_ptr<LateReply>> asked;
        for (auto& late : late_replies) {
            if (late->thread.get_id() == std::this_thread::get_id() || late->settled != LateReply::Settled::undecided) {
                continue;
            }
            late->settle_requested = true;
            late->cut.wake();
            asked.push_back(late);
        }
        // Each answers at its next look, at once unless a callable holds it;
        // one that has not answered by then is cut.
        job_changed.wait_for(lock, SETTLE_ANSWER_BOUND, [&] {
            return std::all_of(asked.begin(), asked.end(), [](const std::shared_ptr<LateReply>& late) {
                return late->finished || late->settled != LateReply::Settled::undecided;
            });
        });
    }
    cut_late_replies_but([](const LateReply& late) { return late.settled == LateReply::Settled::spared; });
}

void IpJob::cut_late_replies_but(const std::function<bool(const LateReply&)>& spared) {
    std::vector<std::shared_ptr<LateReply>> readers;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        std::vector<std::shared_ptr<LateReply>> kept;
        for (auto& late : late_replies) {
            // A reader whose log callable got here cannot join itself: it
            // stays for the next cut or reap.
            if (late->thread.get_id() == std::this_thread::get_id() || spared(*late)) {
                kept.push_back(late);
                continue;
            }
            late->cut_requested = true;
            late->cut.wake();
            readers.push_back(late);
        }
        late_replies.swap(kept);
    }
    join_all(readers);
}

bool IpJob::is_running_locked() const { return (timer && !timer->is_finished()) || reading_thread != nullptr; }

bool IpJob::is_running() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return is_running_locked();
}

bool IpJob::wait_for_end(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(job_mutex);
    job_changed.wait_for(lock, bound, [this] { return !is_running_locked(); });
    return is_running_locked();
}

bool IpJob::send_in_progress() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return current_send != nullptr;
}

bool IpJob::wait_for_send_end(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(job_mutex);
    return job_changed.wait_for(lock, bound, [this] { return current_send == nullptr; });
}

void IpJob::close_socket() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!current_wait) {
        close_listener_locked();
    }
    if (sends_in_progress == 0) {
        close_one(client_fd);
    }
}

void IpJob::close_wait_descriptors(LateConnections& queued) {
    std::lock_guard<std::mutex> lock(job_mutex);
    queued.take_queued_locked(server_fd);
    close_listener_locked();
    if (sends_in_progress == 0) {
        close_one(client_fd);
    }
}

void IpJob::close_send_descriptors(LateConnections* queued) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!current_wait) {
        if (queued) queued->take_queued_locked(server_fd);
        close_listener_locked();
    }
    close_one(client_fd);
}

void IpJob::close_client_descriptor() {
    std::lock_guard<std::mutex> lock(job_mutex);
    close_one(client_fd);
}

void IpJob::close_accepted_descriptor() {
    std::lock_guard<std::mutex> lock(job_mutex);
    close_one(accepted_fd);
}

void IpJob::close_listener_locked() {
    close_one(accepted_fd);
    close_one(server_fd);
}

void IpJob::close_pending_listener(LateConnections& queued) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!current_wait && sends_in_progress == 0) {
        queued.take_queued_locked(server_fd);
        close_listener_locked();
    }
}

void IpJob::keep_client_descriptor(SocketHandle connection) {
    std::lock_guard<std::mutex> lock(job_mutex);
    client_fd = connection;
}

void IpJob::replace_listener(SocketHandle listening) {
    std::lock_guard<std::mutex> lock(job_mutex);
    // A listener still stored here belongs to no wait (the send closed the
    // pending one first); closing it keeps its handle from being lost.
    const SocketHandle previous = server_fd.exchange(listening);
    if (previous != NO_SOCKET && previous != listening) {
        close_socket_handle(previous);
    }
}

}  // namespace qor_pos_ip
