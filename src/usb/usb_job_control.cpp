#include "usb/usb_job_control.h"

#include <memory>
#include <utility>

#include "usb/qor_pos_usb.h"
#include "usb/usb_module_state.h"

namespace qor_pos_usb {

namespace {

bool job_running_locked(const ModuleState& state) {
    return (state.timer && !state.timer->is_finished()) || state.reading_thread;
}

// Bytes waiting in the port's input. The port is closed only after the timer
// has been disposed of, so it is still open while a time-out action asks.
bool input_waiting_locked(const ModuleState& state) {
    if (!state.serial_port) return false;
    try {
        return state.serial_port->available() > 0;
    } catch (...) {
        return false;  // a port that cannot say holds no reply
    }
}

}  // namespace

void start_timer(unsigned long delay, const std::function<void(std::uint64_t)>& action) {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    const std::uint64_t generation = ++state.timer_generation;
    state.reply_begun = false;
    state.timer_threads.clear();  // the previous read has waited for its own
    // Made under the lock: an action that fires at once finds its timer stored.
    state.timer = std::make_unique<TimerTask>(delay, false, [action, generation] { action(generation); });
    state.timer_threads.push_back(state.timer->completion());
}

bool rearm_timer(std::uint64_t generation, unsigned long delay,
                 const std::function<void(std::uint64_t)>& action) {
    ModuleState& state = module_state();
    std::unique_ptr<TimerTask> fired;
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        if (!state.timer || state.timer_generation != generation) return false;
        const std::uint64_t next = generation + 1;
        auto fresh = std::make_unique<TimerTask>(delay, false, [action, next] { action(next); });
        state.timer_threads.push_back(fresh->completion());
        state.timer_generation = next;
        fired.swap(state.timer);
        state.timer = std::move(fresh);
    }
    // The fired timer's thread is the caller's own; it ends when the action
    // returns (its state is shared with the thread, so destroying it is safe).
    fired.reset();
    state.job_changed.notify_all();
    return true;
}

void wait_for_timer_threads() {
    ModuleState& state = module_state();
    std::vector<std::shared_future<void>> threads;
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        threads = state.timer_threads;
    }
    for (const std::shared_future<void>& thread : threads) thread.wait();
}

void wait_until_timer_disposed(std::uint64_t generation) {
    ModuleState& state = module_state();
    std::unique_lock<std::mutex> lock(state.job_mutex);
    state.job_changed.wait(lock, [&] { return !state.timer || state.timer_generation != generation; });
}

bool begin_reply() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    if (is_cancelled) return false;
    state.reply_begun = true;
    return true;
}

void reply_did_not_begin() {
    ModuleState& state = module_state();
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        state.reply_begun = false;
    }
    state.job_changed.notify_all();
}

bool time_out_unless_reply_begun(std::uint64_t generation) {
    ModuleState& state = module_state();
    std::unique_lock<std::mutex> lock(state.job_mutex);
    const auto disposed = [&] { return !state.timer || state.timer_generation != generation; };
    state.job_changed.wait(lock, [&] {
        return disposed() || (!state.reply_begun && !input_waiting_locked(state));
    });
    if (disposed()) return false;
    // Under the lock: begin_reply sees the flag, so no reply begins after it.
    is_cancelled = true;
    return true;
}

void cancel_timer() {
    ModuleState& state = module_state();
    std::unique_ptr<TimerTask> timer;
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        timer.swap(state.timer);
    }
    if (!timer) return;
    state.job_changed.notify_all();
    timer->cancel_timer();
    timer->completion().wait();
}

bool job_running() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    return job_running_locked(state);
}

bool wait_for_job_end(std::chrono::milliseconds bound) {
    ModuleState& state = module_state();
    std::unique_lock<std::mutex> lock(state.job_mutex);
    state.job_changed.wait_for(lock, bound, [&] { return !job_running_locked(state); });
    return job_running_locked(state);
}

bool run_reading_thread(const std::function<void()>& body) {
    ModuleState& state = module_state();
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        if (state.reading_thread) return false;  // never discard a running thread's handle
        is_cancelled = false;
        is_released = false;
        state.reading_thread = std::make_unique<std::thread>(body);
        thread = state.reading_thread.get();
    }
    // Only this thread touches the handle itself; the others test the pointer.
    thread->join();
    std::unique_ptr<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        ended.swap(state.reading_thread);
    }
    state.job_changed.notify_all();
    return true;
}

void cancel_reading_thread_and_close_serial_port() {
    ModuleState& state = module_state();
    std::shared_ptr<SerialLine> port;
    {
        std::unique_lock<std::mutex> lock(state.job_mutex);
        if (state.reading_thread) {
            is_released = true;
            is_cancelled = true;
            state.job_changed.wait(lock, [&] { return !state.reading_thread; });
        }
        port.swap(state.serial_port);
    }
    close_taken_port(std::move(port));
}

}  // namespace qor_pos_usb
