#include "ip/ip_job_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qor_pos_ip {

std::mutex job_mutex;
std::condition_variable job_changed;
std::atomic<bool> is_cancelled{false};
std::shared_ptr<TimerTask> timer;
std::unique_ptr<std::thread> reading_thread;
std::shared_ptr<ReplyWait> current_wait;
int sends_in_progress = 0;

namespace {
thread_local bool worker_thread = false;
}

ReplyWait::ReplyWait() : wake_descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

ReplyWait::~ReplyWait() { ::close(wake_descriptor); }

void ReplyWait::wake() const {
    // Only fails when the counter is saturated, which still reads as woken.
    (void)eventfd_write(wake_descriptor, 1);
}

void ReplyWait::drain() const {
    eventfd_t count = 0;
    (void)eventfd_read(wake_descriptor, &count);
}

bool job_running_locked() {
    return (timer && !timer->is_finished()) || reading_thread != nullptr;
}

void cancel_timer() {
    std::shared_ptr<TimerTask> disposed;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        disposed = std::move(timer);
        timer.reset();
        if (disposed && current_wait && current_wait->timer == disposed) {
            current_wait->timer_disposed = true;
        }
        job_changed.notify_all();
    }
    if (disposed) {
        disposed->cancel_timer();
    }
}

void cancel_reading_thread() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (reading_thread && current_wait && current_wait->reading_finished) {
        // The thread takes no lock after setting the flag: the join is short.
        reading_thread->join();
        reading_thread.reset();
        job_changed.notify_all();
    }
}

void end_current_wait() {
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        if (!current_wait) {
            return;
        }
        is_cancelled = true;
        current_wait->cancel_requested = true;
        current_wait->wake();
    }
    cancel_timer();
}

bool on_worker_thread() { return worker_thread; }

void set_on_worker_thread(bool value) { worker_thread = value; }

}  // namespace qor_pos_ip
