#pragma once
// The job state of the USB transport, one copy per process: the open port,
// the cancel flag, the pending timer and the reading thread. Everything but
// the flag is guarded by the module lock, job_mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/timer_task.h"
#include "usb/serial_line.h"

namespace qor_pos_usb {

// Every lock of the library and their order: docs/thread-safety.md.
struct ModuleState {
    std::mutex job_mutex;
    // Notified whenever timer or reading_thread is cleared: the time-out
    // action, release and wait_for_job_end wait on it.
    std::condition_variable job_changed;

    // Shared so that a thread still using the port keeps the object alive.
    std::shared_ptr<SerialLine> serial_port;
    // Ports whose close failed; see close_serial_port.
    std::vector<std::shared_ptr<SerialLine>> unclosable_ports;

    std::unique_ptr<TimerTask> timer;
    // Numbers the timers, so a time-out action knows whether its own timer
    // is still the pending one.
    std::uint64_t timer_generation = 0;
    // Every timer of the current reply read (the first and those a time-out
    // action re-armed), so the read can wait for all their threads.
    std::vector<std::shared_future<void>> timer_threads;

    // Only the thread that started the reading thread joins it (outside the
    // lock); everybody else only tests whether the handle exists.
    std::unique_ptr<std::thread> reading_thread;

    // The reading thread has seen the reply's first bytes on the line: from
    // then on the pending timer no longer times the read out.
    bool reply_begun = false;

    // The send in progress (see usb_send_control.h). Each send starts with
    // its own cancel state.
    int sends_in_progress = 0;
    std::uint64_t send_request = 0;  // the caller's number of that send's request
    bool send_cancelled = false;
    bool request_writing = false;
    // Notified whenever a send ends: wait_for_send_end waits on it.
    std::condition_variable send_ended;
};

// Never destroyed: a host that exits while a read runs must not tear the
// state from under the reading or timer thread.
ModuleState& module_state();

// The closing steps of close_serial_port for a port already taken out of
// the state: flush and close when open, report an IOException on standard
// output, destroy the object.
void close_taken_port(std::shared_ptr<SerialLine> port);

// The current reply read is to stop (cancelled or timed out). Once the
// reply has begun, a cancel still lets it end within one more read window.
extern std::atomic<bool> is_cancelled;
// release() stops the current reply read at its next read's end, whatever
// it has taken (set together with is_cancelled).
extern std::atomic<bool> is_released;

}  // namespace qor_pos_usb
