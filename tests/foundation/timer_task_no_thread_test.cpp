// A timer whose thread cannot start: the constructor throws and nothing runs.
// Unix only: it makes thread creation fail through the default thread attributes.

#include "foundation/timer_task.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

using std::chrono::milliseconds;

namespace {

bool ready(const std::shared_future<void>& f) { return f.wait_for(milliseconds(3000)) == std::future_status::ready; }

// Threads started from here on get an impossible stack, so the next thread
// cannot be created; the old default comes back at the end of the scope.
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        ok = ::pthread_getattr_default_np(&saved) == 0;
        pthread_attr_t huge;
        ::pthread_attr_init(&huge);
        ok = ok && ::pthread_attr_setstacksize(&huge, std::size_t{1} << 46) == 0 &&
             ::pthread_setattr_default_np(&huge) == 0;
        ::pthread_attr_destroy(&huge);
    }
    ~ThreadsCannotStart() {
        ::pthread_setattr_default_np(&saved);
        ::pthread_attr_destroy(&saved);
    }
    bool ok = false;

private:
    pthread_attr_t saved;
};

TEST(TimerTask, ConstructorThrowsWhenNoThreadCanStart) {
    std::atomic<int> calls{0};
    // Held by every copy of the callable: once only this one is left, no
    // thread keeps the callable and no call can come later.
    const auto held = std::make_shared<int>(0);
    std::unique_ptr<TimerTask> timer;
    bool threw = false;
    {
        ThreadsCannotStart no_threads;
        ASSERT_TRUE(no_threads.ok);
        try {
            timer = std::make_unique<TimerTask>(0, false, [&calls, held] { calls.fetch_add(1); });
        } catch (const std::system_error&) {
            threw = true;
        }
    }
    if (!threw && timer) {
        // The platform found room for the stack after all: nothing to show here.
        ASSERT_TRUE(ready(timer->completion()));
        GTEST_SKIP() << "a thread with a 64 TiB stack could be started";
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(timer);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
