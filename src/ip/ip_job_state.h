#pragma once
// The state of one reply wait and of one send, and the job operations on the
// module state (ip_module_state.h). Everything but the atomics is guarded by
// module_state().job_mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/timer_task.h"
#include "ip/ip_module_state.h"
#include "ip/socket_io.h"

namespace qor_pos_ip {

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
    bool cancel_requested = false;  // a cancel or release came for this wait
    bool release_requested = false; // release came: the wait ends at once, even mid-reply
    // The reading thread is taking its first data: the time-out holds off.
    bool reply_begun = false;
    // The time-out's own deadline: the timer only rounds to its ticks.
    std::chrono::steady_clock::time_point deadline{};
    bool ended = false;          // the wait is over; a late accept is closed
    bool accept_done = false;    // the accept thread has a result
    SocketHandle accepted = NO_SOCKET;  // that result
    int accept_cause = 0;        // why the accept failed, when it did
    bool timer_disposed = false; // the timer was disposed of (first data, cancel, end)
    bool timer_fired = false;    // the time-out action has begun its report
    bool reading_finished = false;  // the reading thread is about to return
    std::shared_ptr<TimerTask> timer;  // kept until the timer thread has ended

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
    bool cancelled = false;  // a cancel came before the request went out
    bool writing = false;    // the request has begun to go out: no cancel stops it now

private:
    WakeUp cancel_wake_up;
};

// A timer that has not finished, or a reading thread. Needs job_mutex.
bool job_running_locked();

// Disposes of the timer exactly once, whoever races for it: takes it out of
// the module, closes its wait's gate (a time-out that has not begun its report
// will not make one) and cancels it. Never waits; the TimerTask itself is kept
// by its wait until its thread has ended.
void cancel_timer_without_waiting();

// Discards the handle of a reading thread that has already finished; the
// handle of a running one is left to read_response_with_thread.
void cancel_reading_thread();

// What a cancel does to the job at whatever stage it is: a running wait is
// ended (flag, wake-up), a send that has not begun to write its request is
// stopped, and otherwise a listener that no wait has taken yet is closed, so
// the wait that follows returns at once. Needs job_mutex; the caller disposes
// of the timer afterwards.
void cancel_job_locked();

// What release does to the job: cancel_job_locked under the lock, with a
// running wait told to end at once (a cancel lets a reply that has begun
// come to its end), then the timer; without logging.
void end_job();

// Whether a send_transaction is running, and waiting (bounded) until none is.
bool is_send_in_progress();
bool wait_for_send_end(std::chrono::milliseconds bound);

// Whether the calling thread is part of the job (the reading, accept or timer
// thread, or a thread inside a send): a release from such a thread, through a
// callable, must not wait for the job to end, since it is part of that job.
bool on_worker_thread();
void set_on_worker_thread(bool value);

// Marks the calling thread as one of the job's own for its lifetime.
class WorkerThreadMark {
public:
    WorkerThreadMark() : previous(on_worker_thread()) { set_on_worker_thread(true); }
    ~WorkerThreadMark() { set_on_worker_thread(previous); }
    WorkerThreadMark(const WorkerThreadMark&) = delete;
    WorkerThreadMark& operator=(const WorkerThreadMark&) = delete;

private:
    bool previous;
};

}  // namespace qor_pos_ip
