/*
 * Times calls by slot and ends the process when one overruns its bound. The calling threads stamp
 * a start time into their slot and clear it on return, while the watcher thread polls those
 * atomics without taking a lock. Finished calls are added to totals per name, which have a mutex
 * separate from the one guarding shutdown.
 */
#include "call_watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace reliability {

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CallWatchdog::CallWatchdog(std::size_t slots, std::chrono::milliseconds bound)
    : slot_count(slots),
      bound_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count()),
      slots(new Slot[slots]),
      watcher([this] { watch(); }) {}

CallWatchdog::~CallWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so the watcher cannot miss the notification between testing the flag
        // and going to sleep.
        stopping = true;
    }
    stop_requested.notify_all();
    watcher.join();
}

void CallWatchdog::begin(std::size_t slot, const char* name) {
    // The name goes in before the start time, so a watcher that sees the slot busy finds the
    // matching name.
    slots[slot].name = name;
    // Never 0 while running: 0 marks an idle slot.
    slots[slot].started_ns = now_ns() | 1;
}

void CallWatchdog::finish(std::size_t slot) {
    const char* name = slots[slot].name.load();
    // Clearing the slot first keeps a wait for the totals lock from counting as part of the call.
    const std::int64_t started = slots[slot].started_ns.exchange(0);
    const std::int64_t took = now_ns() - started;
    {
        std::lock_guard<std::mutex> lock(totals_mutex);
        Totals& entry = totals[name ? name : "?"];
        ++entry.calls;
        entry.total_ns += took;
        if (took > entry.longest_ns) entry.longest_ns = took;
    }
    std::int64_t longest = longest_ns.load();
    // A failed exchange reloads longest, so the loop ends once another thread has stored an equal
    // or greater time.
    while (took > longest && !longest_ns.compare_exchange_weak(longest, took)) {
    }
}

std::chrono::milliseconds CallWatchdog::longest() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest_ns.load()));
}

std::string CallWatchdog::summary() const {
    std::lock_guard<std::mutex> lock(totals_mutex);
    std::string text;
    for (const auto& [name, entry] : totals) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-30s %7ld calls %8lld ms total %6lld ms longest\n", name.c_str(),
                      entry.calls, static_cast<long long>(entry.total_ns / 1000000),
                      static_cast<long long>(entry.longest_ns / 1000000));
        text += line;
    }
    return text;
}

void CallWatchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex);
    // A time-out with no stop request returns false and leads to a scan, so with a bound of 1000
    // ms an overrun is noticed at roughly 1000 to 1200 ms.
    while (!stop_requested.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping; })) {
        const std::int64_t now = now_ns();
        for (std::size_t i = 0; i < slot_count; ++i) {
            const std::int64_t started = slots[i].started_ns.load();
            if (started != 0 && now - started > bound_ns) report_and_abort(now);
        }
    }
}

void CallWatchdog::report_and_abort(std::int64_t now) const {
    std::fprintf(stderr, "\nCallWatchdog: a call has not returned within %lld ms. Calls still running:\n",
                 static_cast<long long>(bound_ns / 1000000));
    for (std::size_t i = 0; i < slot_count; ++i) {
        // Slots are read afresh, so a call that finished since the scan is not listed, though the
        // abort still follows.
        const std::int64_t started = slots[i].started_ns.load();
        if (started == 0) continue;
        const char* name = slots[i].name.load();
        std::fprintf(stderr, "  thread %zu: %s, for %lld ms\n", i, name ? name : "?",
                     static_cast<long long>((now - started) / 1000000));
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace reliability
