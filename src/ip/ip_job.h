#pragma once
// The IP transport's job, one copy per process: the lock, the cancel flag,
// the three socket descriptors, the pending timer, the reading thread, the
// running wait and send, the readers of late replies and what a send leaves
// for the wait that follows it. Allocated once and never destroyed: a host
// that returns from main while another of its threads waits for a reply must
// not have this torn down under that thread (a joinable thread handle
// destroyed at exit ends the process).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connector/request_ledger.h"
#include "foundation/timer_task.h"
#include "ip/socket_address.h"
#include "ip/socket_io.h"

namespace qor_pos_ip {

class LateConnections;
class LateReply;

// The state of one reply wait, shared by the reading thread, its accept
// thread and its time-out action, so that it outlives whichever ends last.
class ReplyWait {
public:
    ReplyWait() = default;
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

    // The reading thread waits on this besides its socket: a cancel, the
    // time-out, release and the accept thread each set it, so the wait
    // notices them at once.
    const WakeUp& wake_up() const { return reading_wake_up; }
    void wake() const { reading_wake_up.wake(); }
    void drain() const { reading_wake_up.drain(); }
    // The accept thread waits on this besides the listener: the wait's
    // ending sets it.
    const WakeUp& accept_stop() const { return accept_wake_up; }

    // Guarded by job_mutex:
    bool cancel_requested = false;   // a cancel or release came for this wait
    bool release_requested = false;  // release came: the wait ends at once, even mid-reply
    // The reading thread is taking its first data: the time-out holds off.
    bool reply_begun = false;
    // The time-out's own deadline: the timer only rounds to its ticks.
    std::chrono::steady_clock::time_point deadline{};
    bool ended = false;                 // the wait is over; a late accept is closed
    bool accept_done = false;           // the accept thread has a result
    SocketHandle accepted = NO_SOCKET;  // that result
    int accept_cause = 0;               // why the accept failed, when it did
    bool timer_disposed = false;        // the timer was disposed of (first data, cancel, end)
    bool timer_fired = false;           // the time-out action has begun its report
    bool reading_finished = false;      // the reading thread is about to return
    std::shared_ptr<TimerTask> timer;   // kept until the timer thread has ended
    // Another connection is queued while nothing has come on the accepted
    // one: the wait sets that one aside and takes the next.
    bool next_queued = false;

private:
    WakeUp reading_wake_up;
    WakeUp accept_wake_up;
};

// The state of one send, from the start of send_transaction until it returns.
// A cancel that comes before the request begins to go out stops the send.
class SendState {
public:
    SendState() = default;
    SendState(const SendState&) = delete;
    SendState& operator=(const SendState&) = delete;

    // The send's connect waits on this too, so a cancel abandons it at once.
    const WakeUp& wake_up() const { return cancel_wake_up; }
    void wake() const { cancel_wake_up.wake(); }

    // Guarded by job_mutex:
    std::uint64_t request = 0;  // the caller's number of the request, 0 if none
    bool cancelled = false;     // a cancel came before the request went out
    bool writing = false;       // the request has begun to go out: no cancel stops it now

private:
    WakeUp cancel_wake_up;
};

// Who stops the job: the host's cancel, or release, which also ends a reply
// that has begun to come.
enum class CancelBy { host, release };

// Every lock of the library and their order: docs/thread-safety.md.
class IpJob {
public:
    IpJob() = default;
    IpJob(const IpJob&) = delete;
    IpJob& operator=(const IpJob&) = delete;

    // Guards everything here but the atomics, and the waits' and sends' own
    // state; taken by every closing of a descriptor.
    std::mutex job_mutex;
    // Notified whenever the answer of is_running_locked(), a send's end or a
    // wait's flags may have changed.
    std::condition_variable job_changed;

    // Set by a cancel and by the time-out; reset when a wait starts, except
    // that a cancel that came for that very wait (between the start of
    // read_response_with_thread and the reset) is kept.
    std::atomic<bool> is_cancelled{false};
    // NO_SOCKET (-1) means not open. accepted_fd and server_fd belong to the
    // running reply wait, client_fd to the running send; closed by the
    // close_... rules below.
    std::atomic<SocketHandle> accepted_fd{NO_SOCKET};
    std::atomic<SocketHandle> server_fd{NO_SOCKET};
    std::atomic<SocketHandle> client_fd{NO_SOCKET};

    std::shared_ptr<TimerTask> timer;             // the pending time-out
    std::unique_ptr<std::thread> reading_thread;  // owned by the wait that started it
    std::shared_ptr<ReplyWait> current_wait;      // the running wait, if any

    // --- The verbs of a job ---

    // What a send leaves for the wait that follows it: nothing yet (a wait
    // may follow only a send that succeeds from here on), and, once the
    // whole frame is out, the terminal's address and the pending flag.
    void forget_pending_send();
    void send_written(const SocketAddress& terminal);
    // The address the last successful send went to: the only peer whose
    // reply connection is read.
    HostKey last_terminal();
    // Keeps a reader of a late reply and starts its thread on `read`, under
    // the lock, so a cut or reap finds it; throws when no thread can be had.
    void keep_late_reply(const std::shared_ptr<LateReply>& late, std::function<void()> read);
    // At the end of a wait that a cancel ended (not release, not the
    // time-out): the terminal's connection it accepted and took nothing from
    // is no longer the wait's to close. It goes to `read` on the late
    // reader's thread, kept as above, so an answer that comes on it is still
    // read. One hold of the lock, so a release either finds the reader or is
    // seen here. Throws when no thread can be had: the wait closes it.
    void keep_unread_connection(const ReplyWait& wait, const std::shared_ptr<LateReply>& late,
                                std::function<void(SocketHandle)> read);

    // The request, as every job serves it (the same verbs over USB).
    // Numbers the next request and counts its send as running until that
    // send ends; a send that starts without one numbers its own.
    std::uint64_t open_request();
    // A host wait for request `number` begins: false (and nothing counted)
    // when that request is not the one served or has been stopped.
    bool enter_wait(std::uint64_t number);
    // That wait ends; true when the request has ended with it.
    bool leave_wait(std::uint64_t number);
    // Stops request `number` as a cancel does, if it is the one served. The
    // connections queued on a listener it closes are put in `queued`.
    void stop_request(std::uint64_t number, LateConnections& queued);
    // True once request `number` has ended or a later one was opened; false
    // when the deadline passed first.
    bool wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline);

    // Registers the send as the running one, with a cancel state of its own
    // and the number of the request it carries; none while another runs.
    // Under the lock, so that a stop of its request either finds it
    // registered or is seen here.
    std::shared_ptr<SendState> start_send();
    // The send has returned: it is no longer the running one, and its
    // request's send has ended.
    void end_send(const std::shared_ptr<SendState>& send);
    // Takes what the last successful send left (its pending flag, its
    // listener, the time-out as it is then) and starts the reading thread on
    // `read`; none when another wait runs or nothing is pending. `read` must
    // not throw.
    using WaitBody = std::function<void(const std::shared_ptr<ReplyWait>&, SocketHandle listening, int wait_timeout)>;
    std::shared_ptr<ReplyWait> start_wait(const std::atomic<int>& timeout, WaitBody read);
    // Returns once the wait's reading thread has finished, and joins it.
    void join_wait(const std::shared_ptr<ReplyWait>& wait);
    // What a cancel does to the job at whatever stage it is: a running wait
    // is ended (flag, wake-up), a send that has not begun to write its
    // request is stopped, and otherwise a listener that no wait has taken yet
    // is closed, so the wait that follows returns at once. Then the timer.
    void cancel();
    // Collects what has finished: a reading thread that ended (the handle of
    // a running one is left to its wait) and the late readers that returned.
    void reap();
    // What release does: cancels, waits until the job has ended (unless
    // called from one of its own threads), reaps, closes the descriptors and
    // cuts the late replies.
    void dispose();

    // Disposes of the timer exactly once, whoever races for it: takes it out,
    // closes its wait's gate (a time-out that has not begun its report will
    // not make one) and cancels it. Never waits; the TimerTask itself is kept
    // by its wait until its thread has ended.
    void cancel_timer_without_waiting();
    // Ends every late read at once and joins its thread (each logs its line).
    void cut_late_replies();
    // What the next send does: the same, but for reads whose answer has
    // begun and does not pass the check yet (an answer that pauses): those
    // end on their own, or at release, and are reaped then.
    void cut_settled_late_replies();

    // A timer that has not finished, or a reading thread.
    bool is_running();
    // Waits at most `bound` for is_running to turn false; returns its last value.
    bool wait_for_end(std::chrono::milliseconds bound);
    // Whether a send is running, and waiting (bounded) until none is: true
    // once none is.
    bool send_in_progress();
    bool wait_for_send_end(std::chrono::milliseconds bound);

    // --- Who closes which descriptor ---

    // Any caller: what a running wait or send still uses is left to it.
    void close_socket();
    // The reading thread at the end of its wait: accepted_fd and server_fd,
    // then client_fd unless a send still uses it. The connections still
    // queued on the listener are put in `queued` first.
    void close_wait_descriptors(LateConnections& queued);
    // The sending half at the end of a failed send: accepted_fd and server_fd
    // unless a wait still uses them, then its own client_fd. The connections
    // queued on a listener it closes are put in `queued`, if given.
    void close_send_descriptors(LateConnections* queued = nullptr);
    // The sending half after a successful send: client_fd only.
    void close_client_descriptor();
    // The reading thread, done with a reply it cut: accepted_fd only, so the
    // peer stops sending before the outcome is reported.
    void close_accepted_descriptor();
    // accepted_fd and server_fd. Needs job_mutex.
    void close_listener_locked();
    // A listener that the last send opened and no wait has taken: closed by
    // the next send, before it opens its own. Left alone while a wait or
    // another send uses it. Its queued connections are put in `queued`.
    void close_pending_listener(LateConnections& queued);
    // Stores the send's new listener (or none) as server_fd; one still stored
    // there is closed rather than lost.
    void replace_listener(SocketHandle listening);

private:
    // Request `request` has ended: its send returned, no host wait for it
    // and no thread of the job runs. Needs job_mutex.
    bool request_ended_locked() const;
    // A timer that has not finished, or a reading thread.
    bool is_running_locked() const;
    // The cancel of the host, or release's, which also ends a reply that
    // has begun to come.
    void cancel_by(CancelBy by);
    // Takes the timer out, closing its wait's gate; cancel it after letting go.
    std::shared_ptr<TimerTask> take_timer_locked();
    // `queued` takes the connections of a listener it closes, if given.
    void cancel_locked(LateConnections* queued = nullptr);
    void reap_reading_thread();
    void reap_late_replies();
    // Cuts and joins the late reads but those `spared` (and the caller's own).
    void cut_late_replies_but(const std::function<bool(const LateReply&)>& spared);

    friend class SendInProgress;

    // Guarded by job_mutex, but for the flag.
    // The request served (its invariants: request_ledger.h).
    qor::RequestLedger requests;
    std::shared_ptr<SendState> current_send;  // the running send, if any
    int sends_in_progress = 0;                // sends between socket() and close
    // Readers of connections that came before their request went out
    // (ip_late_replies.h), until they are joined.
    std::vector<std::shared_ptr<LateReply>> late_replies;
    // Set by a successful send, taken by the wait that follows it.
    std::atomic<bool> send_pending{false};
    HostKey terminal_host{};  // see last_terminal()
};

IpJob& ip_job();

// Closes the open descriptors in the order accepted_fd, server_fd, client_fd
// and sets each to -1. Descriptors that a running wait or send still uses are
// left to it: it closes them itself when it ends, so nobody else's call can
// pull a descriptor from under a blocked poll, accept or send.
void close_socket();

// Whether the calling thread is part of the job (the reading, accept or timer
// thread, or a thread inside a send): a release from such a thread, through a
// callable, must not wait for the job to end, since it is part of that job.
bool on_worker_thread();

// Marks the calling thread as one of the job's own for its lifetime.
class WorkerThreadMark {
public:
    WorkerThreadMark();
    ~WorkerThreadMark();
    WorkerThreadMark(const WorkerThreadMark&) = delete;
    WorkerThreadMark& operator=(const WorkerThreadMark&) = delete;

private:
    bool previous;
};

// Counts a send as in progress from before its socket exists until it has
// closed it, so that release waits for it and close_socket leaves client_fd
// to it.
class SendInProgress {
public:
    SendInProgress();
    ~SendInProgress();
    SendInProgress(const SendInProgress&) = delete;
    SendInProgress& operator=(const SendInProgress&) = delete;
};

}  // namespace qor_pos_ip
