#include "foundation/timer_task.h"

#include "foundation/platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

// State of one timer, owned jointly by the TimerTask and its thread, so the
// thread may outlive the object (the owner destroys it as soon as
// is_finished() is true, possibly while the callable still runs).
struct TimerTask::Shared {
    std::mutex mutex;              // guards the waits on wake
    std::condition_variable wake;  // cancel_timer and the destructor notify it
    unsigned long delay;
    std::function<void()> callable;  // read only by the timer thread
    std::atomic<bool> cancelled;     // the "callable emptied" state
    std::atomic<bool> finished{false};
    bool verbose;
    std::promise<void> done;
    std::shared_future<void> done_future;

    Shared(unsigned long delay_ms, bool verbose_flag, const std::function<void()>& fn)
        : delay(delay_ms),
          callable(fn),
          cancelled(!fn),  // an empty callable counts as cancelled
          verbose(verbose_flag),
          done_future(done.get_future().share()) {}

    void cancel() {
        // The lock is held by the timer thread only for its short checks,
        // never while the callable runs, so this never waits for long; it
        // makes sure a waiting thread cannot miss the wake-up.
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled.store(true);
        }
        wake.notify_all();
    }
};

namespace {
// Longest single tick: keeps the deadline arithmetic within the clock's range
// (a tick this long is as good as forever for a time-out).
constexpr std::int64_t kMaxTickMs = std::int64_t{1} << 40;  // about 35 years
}  // namespace

TimerTask::TimerTask(unsigned long delay, bool verbose, const std::function<void()>& callable)
    : shared(std::make_shared<Shared>(delay, verbose, callable)) {
    // A thread that cannot be started throws std::system_error; the
    // constructor then fails and no TimerTask exists.
    qor_platform::start_detached_thread([shared = shared] { wait_then_call(shared); });
}

TimerTask::~TimerTask() {
    shared->cancel();
    if (shared->verbose) std::cout << "~TimerTask()" << std::endl;
}

void TimerTask::cancel_timer() { shared->cancel(); }

bool TimerTask::is_finished() const {
    if (!shared->cancelled.load()) return false;
    return shared->finished.load();
}

std::shared_future<void> TimerTask::completion() const { return shared->done_future; }

void TimerTask::wait_then_call(std::shared_ptr<Shared> shared) {
    // A delay that is no positive signed number gives a tick of zero or less: no
    // wait. Signed at the width of long, so a time-out of -1 stays negative where
    // long has 32 bits (Windows) as well.
    const std::int64_t tick_ms = static_cast<std::int64_t>(static_cast<long>(shared->delay)) / 10;
    bool fire = true;
    for (int tick = 0; tick < 10; ++tick) {
        if (shared->cancelled.load()) {
            fire = false;
            break;
        }
        if (shared->verbose) std::cout << "TimerTask: ticking" << std::endl;
        if (tick_ms > 0) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(tick_ms, kMaxTickMs));
            std::unique_lock<std::mutex> lock(shared->mutex);
            // The predicate keeps a spurious wake-up from shortening the tick.
            shared->wake.wait_until(lock, deadline, [&] { return shared->cancelled.load(); });
        }
    }
    if (fire && shared->cancelled.load()) fire = false;  // cancelled during the last tick

    if (fire) {
        if (shared->verbose) std::cout << "TimerTask: timeout" << std::endl;
        // Run a local copy: the owner may destroy the TimerTask while it runs.
        std::function<void()> callable = std::move(shared->callable);
        shared->finished.store(true);
        try {
            callable();
        } catch (...) {
            // An exception must not end the host process from a detached
            // thread; the time-out action has no one to report it to.
        }
    } else {
        shared->finished.store(true);
        shared->callable = nullptr;
    }
    // The callable's captures are gone before completion is signalled; this is
    // the last thing the thread does with the shared state.
    shared->done.set_value();
}
