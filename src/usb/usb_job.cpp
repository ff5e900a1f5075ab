#include "usb/usb_job.h"

#include <iostream>
#include <utility>

namespace qor_pos_usb {

UsbJob& usb_job() {
    static UsbJob* const job = new UsbJob;
    return *job;
}

// ---- the request ----

std::uint64_t UsbJob::open_request() {
    std::lock_guard<std::mutex> lock(job_mutex);
    job_changed.notify_all();
    return requests.open();
}

bool UsbJob::enter_wait(std::uint64_t number) {
    std::lock_guard<std::mutex> lock(job_mutex);
    return requests.enter_wait(number);
}

bool UsbJob::leave_wait(std::uint64_t number) {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!requests.leave_wait(number)) return true;
    job_changed.notify_all();
    return request_ended_locked();
}

void UsbJob::stop_request(std::uint64_t number) {
    std::unique_ptr<TimerTask> taken;
    {
        // One hold of the lock: the request cannot end and the next one be
        // opened between the test and the cancel. A send handed over but not
        // registered yet starts cancelled.
        std::lock_guard<std::mutex> lock(job_mutex);
        if (!requests.stop(number)) return;
        taken = cancel_locked();
    }
    dispose_taken_timer(std::move(taken));
}

bool UsbJob::wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(job_mutex);
    return qor::wait_until_ended(lock, job_changed, deadline,
                                 [&] { return number != requests.current() || request_ended_locked(); });
}

bool UsbJob::request_ended_locked() const {
    return requests.settled() && sends_in_progress == 0 && !is_running_locked();
}

// ---- the send ----

UsbJob::Send UsbJob::start_send() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (sends_in_progress == 0) requests.open_unless_handed_over();
    ++sends_in_progress;
    send_cancelled = requests.is_stopped();
    request_writing = false;
    return Send(*this);
}

UsbJob::Send::~Send() { job.end_send(); }

void UsbJob::end_send() {
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        // A cancel of this send stops no drain that runs outside a send.
        if (--sends_in_progress == 0) {
            send_cancelled = false;
            requests.send_returned();
        }
    }
    send_ended.notify_all();
    job_changed.notify_all();
}

bool UsbJob::begin_writing_request() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (send_cancelled) return false;
    request_writing = true;
    return true;
}

bool UsbJob::send_cancel_requested() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return send_cancelled;
}

bool UsbJob::send_in_progress() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return sends_in_progress != 0;
}

bool UsbJob::wait_for_send_end(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(job_mutex);
    return send_ended.wait_for(lock, bound, [&] { return sends_in_progress == 0; });
}

// ---- the port ----

void UsbJob::open_serial_port(const std::string& device_path) {
    // A send whose reply was never read leaves its port open: close it
    // rather than leak its descriptor.
    close_serial_port();

    auto port = std::make_shared<SerialLine>();
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        serial_port = port;
    }
    port->open(device_path);
}

std::shared_ptr<SerialLine> UsbJob::current_serial_port() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return serial_port;
}

void UsbJob::close_serial_port() {
    std::shared_ptr<SerialLine> port;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        port.swap(serial_port);
    }
    close_taken_port(std::move(port));
}

void UsbJob::close_taken_port(std::shared_ptr<SerialLine> port) {
    if (!port) return;
    try {
        if (port->is_open()) {
            port->flush();
            port->close();
        }
    } catch (const std::exception& e) {
        std::cout << "close_serial_port error: " << e.what() << std::endl;
        std::lock_guard<std::mutex> lock(job_mutex);
        unclosable_ports.push_back(std::move(port));
    }
}

// ---- the wait ----

bool UsbJob::start_wait(const WaitBody& body) {
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        if (reading_thread) return false;         // never discard a running thread's handle
        if (requests.is_stopped()) return false;  // stopped before its wait began
        is_cancelled = false;
        is_released = false;
        reading_thread = std::make_unique<std::thread>(body);
        thread = reading_thread.get();
    }
    // Only this thread touches the handle itself; the others test the pointer.
    thread->join();
    std::unique_ptr<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        ended.swap(reading_thread);
    }
    job_changed.notify_all();
    return true;
}

void UsbJob::start_timer(unsigned long delay, const TimerAction& action) {
    std::lock_guard<std::mutex> lock(job_mutex);
    const std::uint64_t generation = ++timer_generation;
    reply_begun = false;
    // Made under the lock: an action that fires at once finds its timer stored.
    timer = std::make_unique<TimerTask>(delay, false, [action, generation] { action(generation); });
    timer_threads.push_back(timer->completion());
}

bool UsbJob::rearm_timer(std::uint64_t generation, unsigned long delay, const TimerAction& action) {
    std::unique_ptr<TimerTask> fired;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        if (!timer || timer_generation != generation) return false;
        const std::uint64_t next = generation + 1;
        auto fresh = std::make_unique<TimerTask>(delay, false, [action, next] { action(next); });
        timer_threads.push_back(fresh->completion());
        timer_generation = next;
        fired.swap(timer);
        timer = std::move(fresh);
    }
    // The fired timer's thread is the caller's own; it ends when the action
    // returns (its state is shared with the thread, so destroying it is safe).
    fired.reset();
    job_changed.notify_all();
    return true;
}

bool UsbJob::begin_reply() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (is_cancelled) return false;
    reply_begun = true;
    return true;
}

void UsbJob::reply_did_not_begin() {
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        reply_begun = false;
    }
    job_changed.notify_all();
}

bool UsbJob::time_out_unless_reply_begun(std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(job_mutex);
    job_changed.wait(lock,
                     [&] { return timer_disposed_locked(generation) || (!reply_begun && !input_waiting_locked()); });
    if (timer_disposed_locked(generation)) return false;
    // Under the lock: begin_reply sees the flag, so no reply begins after it.
    is_cancelled = true;
    return true;
}

void UsbJob::reset_stop_flags() {
    is_cancelled = false;
    is_released = false;
}

void UsbJob::wait_until_timer_disposed(std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(job_mutex);
    job_changed.wait(lock, [&] { return timer_disposed_locked(generation); });
}

// ---- stopping ----

std::unique_ptr<TimerTask> UsbJob::cancel_locked() {
    // A send still draining writes nothing; one that has written goes on
    // to its wait, which this cancel ends.
    if (sends_in_progress != 0 && !request_writing) send_cancelled = true;
    is_cancelled = true;
    std::unique_ptr<TimerTask> taken;
    taken.swap(timer);
    return taken;
}

void UsbJob::cancel() {
    std::unique_ptr<TimerTask> taken;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        taken = cancel_locked();
    }
    dispose_taken_timer(std::move(taken));
}

void UsbJob::cancel_timer() {
    std::unique_ptr<TimerTask> taken;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        taken.swap(timer);
    }
    dispose_taken_timer(std::move(taken));
}

void UsbJob::dispose_taken_timer(std::unique_ptr<TimerTask> taken) {
    if (!taken) return;
    job_changed.notify_all();
    taken->cancel_timer();
    taken->completion().wait();
}

void UsbJob::reap() {
    cancel_timer();
    close_serial_port();
    std::vector<std::shared_future<void>> threads;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        threads = timer_threads;
    }
    for (const std::shared_future<void>& thread : threads) thread.wait();
    // All have ended; the next read starts a list of its own.
    std::lock_guard<std::mutex> lock(job_mutex);
    timer_threads.clear();
}

void UsbJob::dispose() {
    cancel_timer();
    std::shared_ptr<SerialLine> port;
    {
        std::unique_lock<std::mutex> lock(job_mutex);
        if (reading_thread) {
            is_released = true;
            is_cancelled = true;
            job_changed.wait(lock, [&] { return !reading_thread; });
        }
        port.swap(serial_port);
    }
    close_taken_port(std::move(port));
}

bool UsbJob::is_running() {
    std::lock_guard<std::mutex> lock(job_mutex);
    return is_running_locked();
}

bool UsbJob::wait_for_end(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(job_mutex);
    job_changed.wait_for(lock, bound, [&] { return !is_running_locked(); });
    return is_running_locked();
}

// ---- under job_mutex ----

bool UsbJob::is_running_locked() const { return (timer && !timer->is_finished()) || reading_thread; }

bool UsbJob::input_waiting_locked() const {
    if (!serial_port) return false;
    try {
        return serial_port->available() > 0;
    } catch (...) {
        return false;  // a port that cannot say holds no reply
    }
}

bool UsbJob::timer_disposed_locked(std::uint64_t generation) const { return !timer || timer_generation != generation; }

}  // namespace qor_pos_usb
