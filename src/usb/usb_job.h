#pragma once
// The job of the USB transport, one per process: the open port, the cancel
// flags, the pending timer of a reply read and the reading thread, and the
// running send's cancel state, with every hand-over of them between the
// host's threads, the reading thread and the timer threads. Everything but
// the two flags is guarded by job_mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/request_ledger.h"
#include "foundation/timer_task.h"
#include "usb/serial_line.h"

namespace qor_pos_usb {

// Every lock of the library and their order: docs/thread-safety.md.
class UsbJob {
public:
    // The action of a timer, run on its thread with the timer's number.
    using TimerAction = std::function<void(std::uint64_t generation)>;

    // ---- the request, as every job serves it (the same verbs over IP) ----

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

    // One registered send, for as long as the object lives: each send starts
    // with a cancel state of its own.
    class Send {
    public:
        ~Send();
        Send(const Send&) = delete;
        Send& operator=(const Send&) = delete;

    private:
        friend class UsbJob;
        explicit Send(UsbJob& job) : job(job) {}
        UsbJob& job;
    };
    // Registers the send with the number of the request it carries; a send
    // whose request was stopped before it got here starts cancelled.
    [[nodiscard]] Send start_send();
    // The send is about to write: false when it was cancelled first; otherwise
    // later cancels no longer stop the send (they stop the wait, as always).
    bool begin_writing_request();
    // The running send has been cancelled (the drain asks after every window).
    bool send_cancel_requested();
    bool send_in_progress();
    // Waits at most `bound` for no send to be running; true once none is.
    bool wait_for_send_end(std::chrono::milliseconds bound);

    // ---- the port ----

    // Closes a port left from an earlier send, then creates a line object, makes
    // serial_port refer to it and opens it on device_path (line settings, RTS
    // raised, DTR left alone). Throws on any failure; serial_port then still
    // refers to the object, for close_serial_port.
    void open_serial_port(const std::string& device_path);
    // The port in use, shared so that a thread using it keeps it alive; null
    // when there is none.
    std::shared_ptr<SerialLine> current_serial_port();
    // Flushes, closes and destroys the port (if any); serial_port is none after.
    void close_serial_port();

    // ---- the wait ----

    // Runs body on a new reading thread and joins it, then drops its handle.
    // Clears is_cancelled when the thread is made, so a cancel that arrives
    // once the read exists sticks. Returns false at once, without starting
    // anything, while another read runs. Failing to start a thread throws
    // std::system_error.
    using WaitBody = std::function<void()>;
    bool start_wait(const WaitBody& body);
    // Makes the pending timer of a reply read (again, for each reply the read
    // waits for). `action` runs on the timer thread when the delay has passed.
    void start_timer(unsigned long delay, const TimerAction& action);
    // Called by the action of timer `generation` when it fired before the read's
    // own deadline: replaces that timer by a new one of `delay` (with a new
    // number) running `action`. False, and nothing made, when the timer has been
    // disposed of meanwhile. Failing to start a thread throws std::system_error.
    bool rearm_timer(std::uint64_t generation, unsigned long delay, const TimerAction& action);
    // The reading thread found the port readable before its first chunk. False
    // (and nothing is marked) when the read has been stopped already, by the
    // time-out or a cancel: bytes that come after that are not read.
    bool begin_reply();
    // A readable port gave no byte after all: the time-out applies again.
    void reply_did_not_begin();
    // Called by the time-out action of timer `generation`: whether the read
    // times out. Bytes already on the line, or a reply the reading thread has
    // begun, mean it does not; the action then waits until either that reply
    // starts for real (its first chunk disposes of the timer: false) or it turns
    // out to be no reply. Sets is_cancelled when it returns true.
    bool time_out_unless_reply_begun(std::uint64_t generation);
    // Blocks until the timer numbered `generation` has been disposed of.
    void wait_until_timer_disposed(std::uint64_t generation);
    // The current reply read is to stop: cancelled or timed out.
    bool wait_cancelled() const { return is_cancelled; }
    // Release stops the current read at its next read's end.
    bool wait_released() const { return is_released; }
    // Clears both, for a read that runs without start_wait.
    void reset_stop_flags();

    // ---- stopping ----

    // A cancel from another thread, at whatever stage the job is: a send that
    // has not begun to write stops, the reply read stops (is_cancelled) and
    // its timer is disposed of. Never waits for the reading thread.
    void cancel();
    // Disposes of the pending timer: takes it (so only one caller ever gets it),
    // cancels it and waits for its thread to end, which lets a fired time-out
    // action finish its report first. Nothing happens when there is no timer.
    void cancel_timer();
    // The end of a reply read, on its thread: disposes of the timer, closes
    // the port, then waits until the threads of every timer of the read
    // (re-armed ones included) have ended, so that a fired time-out has
    // reported before the host's wait returns.
    void reap();
    // What release does: disposes of the timer, stops a running read (sets
    // is_released and is_cancelled) and waits for its thread to end, then, in
    // the same hold of job_mutex, takes the port away and closes it, so that
    // no read can still be using the port it closes.
    void dispose();

    // A pending timer that has not been cancelled, or a reading thread.
    bool is_running();
    // Waits at most `bound` for is_running to turn false; returns its last value.
    bool wait_for_end(std::chrono::milliseconds bound);

private:
    // Request `request` has ended: its send returned, no host wait for it
    // and no thread of the job runs.
    bool request_ended_locked() const;
    // The part of cancel() done under job_mutex; returns the timer to cancel.
    std::unique_ptr<TimerTask> cancel_locked();
    bool is_running_locked() const;
    // Bytes waiting in the port's input. The port is closed only after the
    // timer has been disposed of, so it is still open while a time-out action asks.
    bool input_waiting_locked() const;
    bool timer_disposed_locked(std::uint64_t generation) const;
    // Flush and close when open, report a failure on standard output, destroy
    // the object (or keep it in unclosable_ports when its close failed).
    void close_taken_port(std::shared_ptr<SerialLine> port);
    // Cancels a timer taken out under job_mutex and waits for its thread.
    void dispose_taken_timer(std::unique_ptr<TimerTask> taken);
    void end_send();

    std::mutex job_mutex;
    // Notified whenever timer, reading_thread or reply_begun changes: the
    // time-out action, dispose and wait_for_end wait on it.
    std::condition_variable job_changed;

    // The current reply read is to stop (cancelled or timed out). Once the
    // reply has begun, a cancel still lets it end within one more read window.
    // Atomic: the reading thread reads it unlocked; set under job_mutex where
    // a test of other state must see it (begin_reply, the time-out).
    std::atomic<bool> is_cancelled{false};
    // release() stops the current reply read at its next read's end, whatever
    // it has taken (set together with is_cancelled).
    std::atomic<bool> is_released{false};

    // Shared so that a thread still using the port keeps the object alive.
    std::shared_ptr<SerialLine> serial_port;
    // Ports whose close failed: the library's destructor would close again
    // and throw out of a destructor, terminating the host.
    std::vector<std::shared_ptr<SerialLine>> unclosable_ports;

    std::unique_ptr<TimerTask> timer;
    // Numbers the timers, so a time-out action knows whether its own timer
    // is still the pending one.
    std::uint64_t timer_generation = 0;
    // Every timer of the current reply read (each reply's, and those a
    // time-out action re-armed), so the read can wait for all their threads.
    std::vector<std::shared_future<void>> timer_threads;

    // Only the thread that started the reading thread joins it (outside the
    // lock); everybody else only tests whether the handle exists.
    std::unique_ptr<std::thread> reading_thread;

    // The reading thread has seen the reply's first bytes on the line: from
    // then on the pending timer no longer times the read out.
    bool reply_begun = false;

    // The request served (its invariants: request_ledger.h).
    qor::RequestLedger requests;

    // The running send. Each send starts with its own cancel state.
    int sends_in_progress = 0;
    bool send_cancelled = false;
    bool request_writing = false;
    // Notified whenever a send ends: wait_for_send_end waits on it.
    std::condition_variable send_ended;
};

// Never destroyed: a host that exits while a read runs must not tear the
// job from under the reading or timer thread.
UsbJob& usb_job();

}  // namespace qor_pos_usb
