#pragma once
// The hand-overs of a USB job between the host's threads, the reading thread
// and the timer thread: creating and disposing of the timer, running the
// reading thread, and waiting for the job to end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

namespace qor_pos_usb {

// Makes the pending timer of a reply read. `action` runs on the timer thread
// when the delay has passed, with the number of its timer.
void start_timer(unsigned long delay, const std::function<void(std::uint64_t)>& action);

// Called by the action of timer `generation` when it fired before the read's
// own deadline: replaces that timer by a new one of `delay` (with a new
// number) running `action`. False, and nothing made, when the timer has been
// disposed of meanwhile. Failing to start a thread throws std::system_error.
bool rearm_timer(std::uint64_t generation, unsigned long delay,
                 const std::function<void(std::uint64_t)>& action);

// Waits until the threads of every timer of the current read (re-armed ones
// included) have ended, after their actions. Call after cancel_timer: no
// timer is re-armed then.
void wait_for_timer_threads();

// Blocks until the timer numbered `generation` has been disposed of.
void wait_until_timer_disposed(std::uint64_t generation);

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

// Disposes of the pending timer: takes it (so only one caller ever gets it),
// cancels it and waits for its thread to end, which lets a fired time-out
// action finish its report first. Nothing happens when there is no timer.
void cancel_timer();

// A pending timer that has not been cancelled, or a reading thread.
bool job_running();

// Waits at most `bound` for job_running to turn false; returns its last value.
bool wait_for_job_end(std::chrono::milliseconds bound);

// Runs body on a new reading thread and joins it. Clears is_cancelled when
// the thread is made, so a cancel that arrives once the read exists sticks.
// Returns false at once, without starting anything, while another read runs.
// Failing to start a thread throws std::system_error.
bool run_reading_thread(const std::function<void()>& body);

// Stops a running read (sets is_cancelled), waits for its thread to end and
// then, in the same hold of the module lock, takes the port away, so that no
// read can still be using the port it closes.
void cancel_reading_thread_and_close_serial_port();

}  // namespace qor_pos_usb
