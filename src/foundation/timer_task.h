#pragma once
// A one-shot timer: runs a callable once on its own (detached) thread after a
// delay split into ten ticks, unless cancelled first.

#include <functional>
#include <future>
#include <memory>

class TimerTask {
public:
    TimerTask(unsigned long delay, bool verbose, const std::function<void()>& callable);
    ~TimerTask();

    TimerTask(const TimerTask&) = delete;
    TimerTask& operator=(const TimerTask&) = delete;
    TimerTask(TimerTask&&) = delete;
    TimerTask& operator=(TimerTask&&) = delete;

    // Empties the callable and wakes the timer thread. Never waits for a
    // running callable (the lock it takes is never held while one runs).
    void cancel_timer();
    // False while the callable is set; afterwards whether the thread has
    // finished its ticking (it may still be running a fired callable).
    bool is_finished() const;
    // Becomes ready when the timer thread has ended, after a fired callable
    // has returned. Stays usable after the TimerTask is destroyed.
    std::shared_future<void> completion() const;

private:
    struct Shared;
    static void wait_then_call(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared;
};
