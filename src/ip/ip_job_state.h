#pragma once
// The job state of the IP module: the cancel flag, the time-out timer, the
// reading thread and the running wait. One copy per process; everything but
// the atomics is guarded by job_mutex, and job_changed is notified whenever
// the answer of job_running_locked() or a wait's flags may have changed.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/timer_task.h"

namespace qor_pos_ip {

// The state of one reply wait, shared by the reading thread, its accept
// thread and its time-out action, so that it outlives whichever ends last.
class ReplyWait {
public:
    // Throws std::system_error when no wake-up descriptor can be made.
    ReplyWait();
    ~ReplyWait();
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

    // The reading thread polls this descriptor besides its socket: a cancel,
    // the time-out, release and the accept thread each write to it, so the
    // wait notices them at once. Wake-ups are counted, never lost.
    int wake_fd() const { return wake_descriptor; }
    void wake() const;
    void drain() const;

    // Guarded by job_mutex:
    bool cancel_requested = false;  // a cancel or release came for this wait
    bool ended = false;          // the wait is over; a late accept is closed
    bool accept_done = false;    // the accept thread has a result
    int accepted = -1;           // that result
    bool timer_disposed = false; // the timer was disposed of (first data, cancel, end)
    bool timer_fired = false;    // the time-out action has begun its report
    bool reading_finished = false;  // the reading thread is about to return
    std::shared_ptr<TimerTask> timer;  // kept until the timer thread has ended

private:
    int wake_descriptor;
};

extern std::mutex job_mutex;
extern std::condition_variable job_changed;

// Set by a cancel and by the time-out; reset when a wait starts, except that a
// cancel that came for that very wait (between the start of
// read_response_with_thread and the reset) is kept.
extern std::atomic<bool> is_cancelled;

extern std::shared_ptr<TimerTask> timer;             // the pending time-out
extern std::unique_ptr<std::thread> reading_thread;  // owned by read_response_with_thread
extern std::shared_ptr<ReplyWait> current_wait;      // the running wait, if any
extern int sends_in_progress;                        // sends between socket() and close

// A timer that has not finished, or a reading thread. Needs job_mutex.
bool job_running_locked();

// Disposes of the timer exactly once, whoever races for it: takes it out of
// the module, closes its wait's gate (a time-out that has not begun its report
// will not make one) and cancels it. Never waits; the TimerTask itself is kept
// by its wait until its thread has ended.
void cancel_timer();

// Discards the handle of a reading thread that has already finished; the
// handle of a running one is left to read_response_with_thread.
void cancel_reading_thread();

// Ends the running wait as a cancel does (flag, wake-up, timer), without
// logging. Does nothing when no wait runs.
void end_current_wait();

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
