#include "ip/ip_job_state.h"

#include "ip/ip_descriptors.h"

namespace qor_pos_ip {

namespace {
thread_local bool worker_thread = false;
}

bool job_running_locked() {
    const ModuleState& state = module_state();
    return (state.timer && !state.timer->is_finished()) || state.reading_thread != nullptr;
}

void cancel_timer_without_waiting() {
    ModuleState& state = module_state();
    std::shared_ptr<TimerTask> disposed;
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        disposed = std::move(state.timer);
        state.timer.reset();
        if (disposed && state.current_wait && state.current_wait->timer == disposed) {
            state.current_wait->timer_disposed = true;
        }
        state.job_changed.notify_all();
    }
    if (disposed) {
        disposed->cancel_timer();
    }
}

void cancel_reading_thread() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    if (state.reading_thread && state.current_wait && state.current_wait->reading_finished) {
        // The thread takes no lock after setting the flag: the join is short.
        state.reading_thread->join();
        state.reading_thread.reset();
        // That wait is over: left as the current one, it would keep the
        // next send from closing a listener no wait took, and take the
        // cancel meant for that send.
        state.current_wait.reset();
        state.job_changed.notify_all();
    }
}

void cancel_job_locked() {
    ModuleState& state = module_state();
    if (state.current_wait) {
        is_cancelled = true;
        state.current_wait->cancel_requested = true;
        state.current_wait->wake();
    } else if (state.current_send && !state.current_send->writing) {
        // The send closes its own descriptors when it sees the flag.
        state.current_send->cancelled = true;
        state.current_send->wake();
    } else {
        // No wait has taken the listener, and a send that has begun to write
        // no longer touches it.
        close_listener_locked();
    }
}

void end_job() {
    {
        std::lock_guard<std::mutex> lock(module_state().job_mutex);
        if (module_state().current_wait) {
            module_state().current_wait->release_requested = true;
        }
        cancel_job_locked();
    }
    cancel_timer_without_waiting();
}

bool is_send_in_progress() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    return state.current_send != nullptr;
}

bool wait_for_send_end(std::chrono::milliseconds bound) {
    ModuleState& state = module_state();
    std::unique_lock<std::mutex> lock(state.job_mutex);
    return state.job_changed.wait_for(lock, bound, [&] { return state.current_send == nullptr; });
}

bool on_worker_thread() { return worker_thread; }

void set_on_worker_thread(bool value) { worker_thread = value; }

}  // namespace qor_pos_ip
