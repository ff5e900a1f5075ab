// TimerTask on real threads: firing, cancelling, its output, and destroying
// it while its thread still runs (these races are meant for ThreadSanitizer
// and AddressSanitizer).

#include "foundation/timer_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <system_error>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: the machine is shared and sanitizer builds are slow.
constexpr milliseconds kSlack(3000);

// is_finished() is a flag that nothing signals: asked until it holds.
template <class Pred>
bool eventually(Pred pred, milliseconds limit = kSlack) {
    return qor_test::eventually(pred, limit);
}

bool ready(const std::shared_future<void>& f, milliseconds limit = kSlack) {
    return f.wait_for(limit) == std::future_status::ready;
}

// Records one call: how many, when the first came and on which thread.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<Clock::rep> first_at{0};
    std::mutex mutex;
    std::thread::id thread;

    std::function<void()> callable() {
        return [this] {
            if (calls.fetch_add(1) == 0) {
                first_at = Clock::now().time_since_epoch().count();
                std::lock_guard<std::mutex> lock(mutex);
                thread = std::this_thread::get_id();
            }
        };
    }
    milliseconds fired_after(Clock::time_point start) const {
        return std::chrono::duration_cast<milliseconds>(Clock::time_point(Clock::duration(first_at.load())) - start);
    }
};

// Captures std::cout; the timer thread writes to it while the test reads.
class CapturedCout {
public:
    CapturedCout() : old(std::cout.rdbuf(&buffer)) {}
    ~CapturedCout() { std::cout.rdbuf(old); }
    std::string text() { return buffer.text(); }

private:
    class LockedBuffer : public std::streambuf {
    public:
        std::string text() {
            std::lock_guard<std::mutex> lock(mutex);
            return data;
        }

    protected:
        int_type overflow(int_type ch) override {
            if (ch != traits_type::eof()) {
                std::lock_guard<std::mutex> lock(mutex);
                data += static_cast<char>(ch);
            }
            return ch;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(mutex);
            data.append(s, static_cast<std::size_t>(n));
            return n;
        }

    private:
        std::mutex mutex;
        std::string data;
    };
    LockedBuffer buffer;
    std::streambuf* old;
};

std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST(TimerTask, FiresOnceAfterTheDelayOnItsOwnThread) {
    Probe probe;
    const auto start = Clock::now();
    TimerTask timer(300, false, probe.callable());
    auto done = timer.completion();
    ASSERT_TRUE(ready(done, milliseconds(300) + kSlack));

    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_GE(probe.fired_after(start), milliseconds(300));  // ten whole ticks of 30 ms
    EXPECT_LT(probe.fired_after(start), milliseconds(300) + kSlack);
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        EXPECT_NE(probe.thread, std::this_thread::get_id());
    }
    // After firing the timer still reports unfinished until it is cancelled.
    EXPECT_FALSE(timer.is_finished());
    timer.cancel_timer();
    EXPECT_TRUE(timer.is_finished());
    EXPECT_EQ(probe.calls.load(), 1);
}

TEST(TimerTask, CancelBeforeFiring) {
    CapturedCout out;
    Probe probe;
    TimerTask timer(1000, true, probe.callable());  // ticks of 100 ms
    auto done = timer.completion();
    // Some ticks into the wait, well before the last.
    ASSERT_TRUE(eventually([&] { return count_of(out.text(), "TimerTask: ticking\n") >= 3; }));
    EXPECT_FALSE(timer.is_finished());
    EXPECT_NE(done.wait_for(milliseconds(0)), std::future_status::ready);

    const auto cancelled_at = Clock::now();
    timer.cancel_timer();
    // Ends within one tick (100 ms) at the latest; the huge-delay test below
    // shows that the wake-up itself ends the wait.
    ASSERT_TRUE(eventually([&] { return timer.is_finished(); }));
    ASSERT_TRUE(ready(done));
    EXPECT_LT(Clock::now() - cancelled_at, kSlack);
    EXPECT_EQ(probe.calls.load(), 0);  // the thread has ended: no late call can follow
}

TEST(TimerTask, CancelDuringTheLastTick) {
    CapturedCout out;
    Probe probe;
    {
        TimerTask timer(3000, true, probe.callable());  // ticks of 300 ms
        auto done = timer.completion();
        // The tenth "ticking" line starts the last tick.
        ASSERT_TRUE(eventually([&] { return count_of(out.text(), "TimerTask: ticking\n") == 10; },
                               milliseconds(3000) + kSlack));
        timer.cancel_timer();
        ASSERT_TRUE(ready(done));
        EXPECT_TRUE(timer.is_finished());
    }
    EXPECT_EQ(probe.calls.load(), 0);
    EXPECT_EQ(count_of(out.text(), "TimerTask: timeout"), 0u);
}

TEST(TimerTask, TinyAndNegativeDelaysFireAlmostAtOnce) {
    const std::vector<unsigned long> delays = {
        0,
        1,
        9,
        static_cast<unsigned long>(-1L),       // a connector time-out of -1, widened with its sign
        static_cast<unsigned long>(-60000L),   // -60000 ms
        static_cast<unsigned long>(LONG_MIN),  // 2^63: not a positive signed number
    };
    for (unsigned long delay : delays) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        Probe probe;
        const auto start = Clock::now();
        TimerTask timer(delay, false, probe.callable());
        ASSERT_TRUE(ready(timer.completion()));
        EXPECT_EQ(probe.calls.load(), 1);
        EXPECT_LT(probe.fired_after(start), kSlack);
    }
}

TEST(TimerTask, HugePositiveDelayWaitsAndCancelsPromptly) {
    // Large enough to overflow a naive deadline computation, which would fire at once
    // (unsigned long is 64 bits on Unix, 32 on Windows).
    for (unsigned long delay : {static_cast<unsigned long>(LONG_MAX), ULONG_MAX >> 1, ULONG_MAX >> 18}) {
        Probe probe;
        TimerTask timer(delay, false, probe.callable());
        auto done = timer.completion();
        EXPECT_NE(done.wait_for(milliseconds(100)), std::future_status::ready);
        timer.cancel_timer();
        ASSERT_TRUE(ready(done));
        EXPECT_EQ(probe.calls.load(), 0);
    }
}

TEST(TimerTask, VerboseLines) {
    CapturedCout out;
    std::shared_future<void> done;
    {
        TimerTask timer(50, true, [] {});
        done = timer.completion();
        ASSERT_TRUE(ready(done));
        std::string expected;
        for (int i = 0; i < 10; ++i) expected += "TimerTask: ticking\n";
        expected += "TimerTask: timeout\n";
        EXPECT_EQ(out.text(), expected);
    }
    EXPECT_EQ(count_of(out.text(), "~TimerTask()\n"), 1u);
    EXPECT_EQ(out.text().substr(out.text().size() - 13), "~TimerTask()\n");

    CapturedCout quiet;
    {
        TimerTask timer(20, false, [] {});
        ASSERT_TRUE(ready(timer.completion()));
    }
    {
        TimerTask timer(5000, false, [] {});
        timer.cancel_timer();
        ASSERT_TRUE(ready(timer.completion()));
    }
    EXPECT_EQ(quiet.text(), "");
}

TEST(TimerTask, EmptyCallableCountsAsCancelled) {
    TimerTask timer(1000, false, std::function<void()>());
    ASSERT_TRUE(ready(timer.completion(), kSlack));  // ends at its first tick, not after the delay
    EXPECT_TRUE(timer.is_finished());
}

TEST(TimerTask, CompletionWaitsForTheFiredCallableAndOutlivesTheTimer) {
    std::promise<void> entered, release;
    std::shared_future<void> release_future = release.get_future().share();
    auto capture = std::make_shared<int>(7);
    std::weak_ptr<int> watch = capture;

    auto timer = std::make_unique<TimerTask>(0, false, [&entered, release_future, capture] {
        entered.set_value();
        release_future.wait();
    });
    capture.reset();
    auto done = timer->completion();
    entered.get_future().wait();

    EXPECT_FALSE(timer->is_finished());  // fired, not cancelled
    timer->cancel_timer();
    EXPECT_TRUE(timer->is_finished());  // at once, while the callable still runs
    timer.reset();                      // destroyed while the callable runs
    EXPECT_NE(done.wait_for(milliseconds(50)), std::future_status::ready);

    release.set_value();
    ASSERT_TRUE(ready(done));
    // The callable, with what it captured, is gone once completion is ready.
    EXPECT_TRUE(watch.expired());
}

TEST(TimerTask, ACallableThatThrowsDoesNotEndTheProcess) {
    TimerTask timer(0, false, [] { throw std::runtime_error("from the time-out action"); });
    EXPECT_TRUE(ready(timer.completion()));
}

// The connectors' disposal: cancel, wait for is_finished, destroy at once,
// while the timer thread may be firing at that very moment.
TEST(TimerTask, DisposalRacingTheFire) {
    int fired = 0;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> calls{0};
        std::shared_future<void> done;
        {
            auto timer = std::make_unique<TimerTask>(round % 12, false, [&calls] {
                calls.fetch_add(1);
                std::this_thread::yield();
            });
            done = timer->completion();
            if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
            timer->cancel_timer();
            ASSERT_TRUE(eventually([&] { return timer->is_finished(); }));
            timer.reset();
        }
        ASSERT_TRUE(ready(done));
        ASSERT_LE(calls.load(), 1);
        fired += calls.load();
    }
    // Both outcomes are legal; nothing to assert on the split.
    (void)fired;
}

// Cancel from another thread while the owner destroys the timer right after
// is_finished, with the callable still running.
TEST(TimerTask, CancelFromAnotherThreadThenDestroyWhileTheCallableRuns) {
    for (int round = 0; round < 50; ++round) {
        std::promise<void> entered;
        std::promise<void> finish_callable;
        const std::shared_future<void> finished = finish_callable.get_future().share();
        auto timer = std::make_unique<TimerTask>(round % 3, false, [&entered, finished] {
            entered.set_value();
            finished.wait();
        });
        auto done = timer->completion();
        entered.get_future().wait();
        std::thread canceller([&] { timer->cancel_timer(); });
        canceller.join();
        ASSERT_TRUE(timer->is_finished());
        timer.reset();
        finish_callable.set_value();
        ASSERT_TRUE(ready(done));
    }
}

// A time-out action in the connectors' style: it waits, on the timer thread,
// until another thread has cancelled the timer. cancel_timer must not wait for it.
TEST(TimerTask, CancelNeverWaitsForARunningCallable) {
    std::atomic<TimerTask*> current{nullptr};
    std::promise<void> entered;
    std::promise<void> done_waiting;
    const std::shared_future<void> waited = done_waiting.get_future().share();
    auto timer = std::make_unique<TimerTask>(0, false, [&entered, waited] {
        entered.set_value();
        // Waits until the owner has cancelled and seen is_finished true.
        waited.wait();
    });
    current = timer.get();
    auto done = timer->completion();
    entered.get_future().wait();

    const auto start = Clock::now();
    timer->cancel_timer();  // would deadlock if it took a lock the callable's thread holds
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_TRUE(timer->is_finished());
    done_waiting.set_value();
    ASSERT_TRUE(ready(done));
}

}  // namespace
