#pragma once
// The IP transport's job, one copy per process: the lock, the cancel flag,
// the three socket descriptors, the pending timer, the reading thread, the
// running wait and send with their flags, the readers of late replies and
// what a send leaves for the wait that follows it. Allocated once and never
// destroyed: a host that returns from main while another of its threads
// waits for a reply must not have this torn down under that thread (a
// joinable thread handle destroyed at exit ends the process).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connector/request_ledger.h"
#include "foundation/timer_task.h"
#include "ip/socket_address.h"
#include "ip/socket_io.h"

namespace qor_pos_ip {

class LateConnections;
class LateReply;

// The wake-ups of one reply wait, shared by the reading thread, its accept
// thread and its time-out action, so that they outlive whichever ends last.
// Its flags are the job's (IpJob::wait_flags), beside the lock that guards
// them.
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

private:
    WakeUp reading_wake_up;
    WakeUp accept_wake_up;
};

// What ends a reply read early, as the reading thread finds it.
enum class ReadStopCause {
    none,       // nothing: the read goes on
    at_once,    // release, or a descriptor of the wait was closed
    cancelled,  // the host's cancel: a reply begun may come to its end
    timed_out,  // the time-out ended the wait before any data
    set_aside,  // nothing came and another connection is queued behind it
};

// Every lock of the library and their order: docs/thread-safety.md.
class IpJob {
public:
    IpJob() = default;
    IpJob(const IpJob&) = delete;
    IpJob& operator=(const IpJob&) = delete;

    // ---- the request, as every job serves it (the same verbs over USB) ----

    // Numbers the next request and counts its send as running until that
    // send ends; a send that starts without one numbers its own.
    std::uint64_t open_request();
    // A host wait for request `number` begins: false (and nothing counted)
    // when that request is not the one served or has been stopped.
    bool enter_wait(std::uint64_t number);
    // That wait ends; true when the request has ended with it.
    bool leave_wait(std::uint64_t number);
    // Stops request `number` as a cancel does, if it is the one served.
    void stop_request(std::uint64_t number);
    // True once request `number` has ended or a later one was opened; false
    // when the deadline passed first.
    bool wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline);

    // ---- the send ----

    // One registered send, for as long as the object lives, with a cancel
    // state of its own; none while another send runs (registered() false).
    class Send {
    public:
        ~Send();
        Send(const Send&) = delete;
        Send& operator=(const Send&) = delete;

        bool registered() const { return own != nullptr; }
        // The send's connect waits on this too, so a cancel abandons it at
        // once. Only for a registered send.
        const WakeUp& wake_up() const { return *own; }

    private:
        friend class IpJob;
        Send(IpJob& job, std::shared_ptr<const WakeUp> own) : job(job), own(std::move(own)) {}
        IpJob& job;
        std::shared_ptr<const WakeUp> own;
    };
    // Registers the send with the number of the request it carries; a send
    // whose request was stopped before it got here starts cancelled. Under
    // the lock, so that a stop of its request either finds it registered or
    // is seen here.
    [[nodiscard]] Send start_send();
    // The send is about to write: false when it was cancelled first; otherwise
    // later cancels no longer stop the send (they stop the wait, as always).
    bool begin_writing_request();
    // The running send has been cancelled.
    bool send_cancel_requested();
    bool send_in_progress();
    // Waits at most `bound` for no send to be running; true once none is.
    bool wait_for_send_end(std::chrono::milliseconds bound);

    // What a send leaves for the wait that follows it: nothing yet (a wait
    // may follow only a send that succeeds from here on), and, once the
    // whole frame is out, the terminal's address, the time-out and the
    // pending flag.
    void forget_pending_send();
    void send_written(const SocketAddress& terminal, int timeout_ms);
    // The address the last successful send went to: the only peer whose
    // reply connection is read.
    HostKey last_terminal();
    // Keeps a reader of a late reply and starts its thread on `read`, under
    // the lock, so a cut or reap finds it; throws when no thread can be had.
    void keep_late_reply(const std::shared_ptr<LateReply>& late, std::function<void()> read);
    // At the end of a wait that a cancel or the time-out ended (not
    // release): the terminal's connection it accepted and took nothing from
    // is no longer the wait's to close. It goes to `read` on the late
    // reader's thread, kept as above, so an answer that comes on it is still
    // read. One hold of the lock, so a release either finds the reader or is
    // seen here. Throws when no thread can be had: the wait closes it.
    void keep_unread_connection(const std::shared_ptr<LateReply>& late, std::function<void(SocketHandle)> read);
    // A late reader's side of the next send's question (LateReply::settled):
    // none while it is asked and has not answered yet, else whether the read
    // ends now. It answers with settle_late_reply (spared while an answer is
    // half in), and says it is about to return with late_reply_finished.
    std::optional<bool> late_reply_ends(const LateReply& late);
    void settle_late_reply(LateReply& late, bool half_in);
    void late_reply_finished(LateReply& late);
    // Ends every late read at once and joins its thread (each logs its line).
    void cut_late_replies();
    // What the next send does: the same, but for reads whose answer has not
    // come yet or does not pass the check yet (an answer that pauses): those
    // end on their own, or at release, and are reaped then.
    void cut_settled_late_replies();

    // The same stop over IP, but the connections queued on a listener it
    // closes are put in `queued` (for the connector to read aside) instead of
    // being reset.
    void stop_request_keeping_queued(std::uint64_t number, LateConnections& queued);

    // ---- the wait ----

    // Takes what the last successful send left (its pending flag, its
    // listener, its time-out), runs `body` on a new reading thread and
    // returns once that thread has finished, joined. False at once, without
    // starting anything, while another wait runs, when the request was
    // stopped or nothing is pending. `body` must not throw; failing to start
    // a thread throws std::system_error.
    using WaitBody = std::function<void(const std::shared_ptr<ReplyWait>&, SocketHandle listening, int wait_timeout)>;
    bool start_wait(const WaitBody& body);
    // The wait's opening: no connection accepted yet, the cancel flag reset
    // (but for a cancel that came for this very wait) and the wait's own
    // deadline `wait_timeout` from now.
    void open_wait(int wait_timeout);
    // Makes the pending timer of the wait (again, for each connection the
    // wait takes). `action` runs on the timer thread when the delay has
    // passed.
    using TimerAction = std::function<void()>;
    void start_timer(unsigned long delay, const TimerAction& action);
    // After another request's answer: closes its connection and, unless a
    // cancel, release or the time-out came meanwhile (none then), waits for
    // the last timer's thread and readies the wait for the next connection;
    // gives what is left of the wait's deadline (negative once it has passed).
    std::optional<std::chrono::milliseconds> reopen_wait();
    // The accept thread's result: `accepted` (or the failure `cause`) is
    // handed to the wait, unless `retry` says the accept goes on (true) or the
    // wait has ended (a connection is then left to the ending, which reads it
    // aside after a cancel or closes it).
    bool hand_over_accepted(const ReplyWait& wait, SocketHandle accepted, int cause, bool retry);
    // What the wait has while it awaits its connection.
    struct AcceptState {
        bool cancelled = false;  // a cancel, release or the time-out ended the wait
        bool done = false;       // the accept thread has a result
        SocketHandle accepted = NO_SOCKET;
        int cause = 0;  // why the accept failed, when it did
    };
    AcceptState accept_state();
    // The reading thread is about to take its first data: false (and nothing
    // is marked) when a cancel or the time-out came first; otherwise the
    // time-out holds off.
    bool begin_reply();
    // The first data was not taken after all: the time-out applies again.
    void reply_did_not_begin();
    // What ends the running read early, if anything; `data_taken` says
    // whether the read has taken any data yet.
    ReadStopCause read_stop_cause(bool data_taken);
    // The accept thread, watching the listener after its hand-over: a
    // connection is queued behind `accepted`, on which no reply has begun.
    void note_next_queued(const ReplyWait& wait, SocketHandle accepted);
    // The accepted connection, set aside for the one queued behind it, is
    // no longer the wait's: it is returned (NO_SOCKET when a cancel, release
    // or the time-out came, or nothing is queued) and the wait is readied for
    // the next connection under its running timer.
    SocketHandle take_silent_connection();
    // The time-out action of the running wait, on the timer's thread: waits
    // out the wait's own deadline, then holds off while a reply has begun
    // (or, for `grace`, while a connection is queued). True when it ended
    // the wait (the flag set and the reading thread woken) and the reading
    // side has disposed of the timer since: the time-out is then reported.
    bool time_out_unless_reply_begun(const ReplyWait& wait, std::chrono::milliseconds grace);
    // The current wait's cancel flag: set by a cancel and by the time-out;
    // reset when a wait opens.
    bool wait_cancelled() const { return is_cancelled; }
    // Whether the listener is still open (a cancel or release closes it).
    bool listener_open() const { return server_fd != NO_SOCKET; }
    // Runs `use` on the open listener under the lock, so that no cancel
    // closes it meanwhile; nothing when there is none.
    void with_listener(const std::function<void(SocketHandle listening)>& use);
    // The ending of a wait, in its fixed order: stop_accepting disposes of
    // the timer and wakes the accept thread (which the caller then joins),
    // and says whether a release ended the wait;
    // then the caller closes the wait's descriptors (close_wait_descriptors);
    // end_wait waits for a time-out report that has begun and reaps.
    bool stop_accepting(const ReplyWait& wait);
    void end_wait();

    // ---- stopping ----

    // What a cancel does to the job at whatever stage it is: a running wait
    // is ended (flag, wake-up), a send that has not begun to write its
    // request is stopped, and otherwise a listener that no wait has taken yet
    // is closed, so the wait that follows returns at once. Then the timer.
    // Never waits for the reading thread.
    void cancel();
    // Disposes of the timer exactly once, whoever races for it: takes it out,
    // closes its wait's gate (a time-out that has not begun its report will
    // not make one) and cancels it. Never waits: the wait waits for the
    // timer's thread at its end instead, so that a cancel from inside a
    // time-out report cannot wait for itself.
    void cancel_timer();
    // Collects what has finished: a reading thread that ended (the handle of
    // a running one is left to its wait) and the late readers that returned.
    void reap();
    // What release does: cancels, waits until the job has ended (unless
    // called from one of its own threads), reaps, closes the descriptors and
    // cuts the late replies.
    void dispose();

    // A timer that has not finished, or a reading thread.
    bool is_running();
    // Waits at most `bound` for is_running to turn false; returns its last value.
    bool wait_for_end(std::chrono::milliseconds bound);

    // ---- who closes which descriptor ----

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
    // A listener that the last send opened and no wait has taken: closed by
    // the next send, before it opens its own. Left alone while a wait or
    // another send uses it. Its queued connections are put in `queued`.
    void close_pending_listener(LateConnections& queued);
    // Stores the send's new listener (or none) as server_fd; one still stored
    // there is closed rather than lost.
    void replace_listener(SocketHandle listening);
    // Stores the send's connection to the terminal as client_fd.
    void keep_client_descriptor(SocketHandle connection);

private:
    friend class SendInProgress;
    friend class IpJobProbe;  // the tests' look inside

    // Request `request` has ended: its send returned, no host wait for it
    // and no thread of the job runs.
    bool request_ended_locked() const;
    bool is_running_locked() const;
    // The cancel of the host, or release's, which also ends a reply that
    // has begun to come.
    enum class CancelBy { host, release };
    void cancel_by(CancelBy by);
    // Takes the timer out, closing its wait's gate; cancel it after letting go.
    std::shared_ptr<TimerTask> take_timer_locked();
    // `queued` takes the connections of a listener it closes, if given.
    void cancel_locked(LateConnections* queued = nullptr);
    // Whether the terminal's reply has begun to come, so that the time-out
    // must not end the wait: the reading thread is taking its first data, or
    // the accepted connection has bytes waiting, or (while `look_at_queue`)
    // a connection is queued that the accept thread is about to take.
    bool reply_begun_locked(bool look_at_queue) const;
    void close_listener_locked();
    void end_send(const std::shared_ptr<const WakeUp>& own);
    // Returns once the wait's reading thread (number `number`) has finished,
    // and joins it.
    void join_wait(const std::shared_ptr<ReplyWait>& wait, std::uint64_t number);
    void reap_reading_thread();
    void reap_late_replies();
    // Cuts and joins the late reads but those `spared` (and the caller's own).
    void cut_late_replies_but(const std::function<bool(const LateReply&)>& spared);

    // Guards everything here but the atomics; taken by every closing of a
    // descriptor.
    std::mutex job_mutex;
    // Notified whenever the answer of is_running_locked(), a send's end or
    // the wait's flags may have changed.
    std::condition_variable job_changed;

    // Set by a cancel and by the time-out; reset when a wait opens, except
    // that a cancel that came for that very wait (between start_wait and
    // open_wait) is kept. Atomic: the reading thread also reads it unlocked.
    std::atomic<bool> is_cancelled{false};
    // NO_SOCKET (-1) means not open. accepted_fd and server_fd belong to the
    // running reply wait, client_fd to the running send; closed (under
    // job_mutex) by the close_... rules above, read unlocked by their users.
    std::atomic<SocketHandle> accepted_fd{NO_SOCKET};
    std::atomic<SocketHandle> server_fd{NO_SOCKET};
    std::atomic<SocketHandle> client_fd{NO_SOCKET};

    std::shared_ptr<TimerTask> timer;             // the pending time-out
    std::unique_ptr<std::thread> reading_thread;  // owned by the wait that started it
    std::shared_ptr<ReplyWait> current_wait;      // the running wait, if any
    // The waits' reading threads are numbered: a wait's thread has finished
    // once waits_finished has reached its number (waits run one at a time).
    std::uint64_t waits_started = 0;
    std::uint64_t waits_finished = 0;

    // The flags of the running wait (current_wait), guarded by job_mutex.
    // start_wait resets them. The wait's accept and timer threads have ended
    // before its reading thread finishes, and the next wait starts only after
    // that, so they always belong to one wait.
    struct WaitFlags {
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
        // Another connection is queued while nothing has come on the accepted
        // one: the wait sets that one aside and takes the next.
        bool next_queued = false;
        std::shared_ptr<TimerTask> timer;  // the wait's last timer, kept until its thread has ended
    };
    WaitFlags wait_flags;

    // The request served (its invariants: request_ledger.h).
    qor::RequestLedger requests;

    // The running send, if any (its cancel wake-up), with its flags: the
    // number of the request it carries, whether a cancel came before the
    // request went out, whether it has begun to go out (no cancel stops it
    // then).
    std::shared_ptr<const WakeUp> current_send;
    std::uint64_t send_request = 0;
    bool send_cancelled = false;
    bool request_writing = false;
    int sends_in_progress = 0;  // sends between socket() and close

    // Readers of connections that came before their request went out
    // (ip_late_replies.h), until they are joined.
    std::vector<std::shared_ptr<LateReply>> late_replies;
    // Set by a successful send, taken by the wait that follows it, with the
    // send's time-out and terminal (see last_terminal()).
    std::atomic<bool> send_pending{false};
    int pending_timeout = 0;
    HostKey terminal_host{};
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
