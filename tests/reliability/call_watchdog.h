#pragma once
// Proves that no call into the library hangs. Each worker thread runs its
// calls through its own slot; a watcher thread looks at the slots a few
// times a second and, when a call has not returned within the bound, prints
// every call still running and aborts the process: a deadlocked thread
// cannot be recovered, and the list shows which calls were stuck together.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <utility>

namespace reliability {

class CallWatchdog {
public:
    CallWatchdog(std::size_t slots, std::chrono::milliseconds bound);
    ~CallWatchdog();
    CallWatchdog(const CallWatchdog&) = delete;
    CallWatchdog& operator=(const CallWatchdog&) = delete;

    // Runs call() as the current call of `slot` (one slot per thread).
    template <typename Call>
    auto run(std::size_t slot, const char* name, Call&& call) -> decltype(call()) {
        struct Watched {
            CallWatchdog& dog;
            std::size_t slot;
            ~Watched() { dog.finish(slot); }
        } watched{*this, slot};
        begin(slot, name);
        return std::forward<Call>(call)();
    }

    // The longest any call has taken so far.
    std::chrono::milliseconds longest() const;
    // Per call name: how often it ran and its total and longest time, one
    // line per name.
    std::string summary() const;

private:
    struct Slot {
        std::atomic<std::int64_t> started_ns{0};  // 0: no call running
        std::atomic<const char*> name{nullptr};
    };

    void begin(std::size_t slot, const char* name);
    void finish(std::size_t slot);
    void watch();
    [[noreturn]] void report_and_abort(std::int64_t now_ns) const;

    const std::size_t slot_count;
    const std::int64_t bound_ns;
    std::unique_ptr<Slot[]> slots;
    std::atomic<std::int64_t> longest_ns{0};
    struct Totals {
        long calls = 0;
        std::int64_t total_ns = 0;
        std::int64_t longest_ns = 0;
    };
    mutable std::mutex totals_mutex;
    std::map<std::string, Totals> totals;
    std::mutex mutex;
    std::condition_variable stop_requested;
    bool stopping = false;
    std::thread watcher;
};

}  // namespace reliability
