#pragma once
// What a transport's job knows of the request it serves: its number, whether
// its send is still to return, how many host waits for it run, and whether it
// was stopped. Both jobs keep one, guarded by their job_mutex: every member
// is called with that lock held.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qor {

class RequestLedger {
public:
    // Numbers the next request (from 1); its send counts as open until
    // send_returned.
    std::uint64_t open() {
        send_open = true;
        waits = 0;
        stopped = false;
        return ++number;
    }
    // A send that starts without a hand-over (open) numbers its own request.
    void open_unless_handed_over() {
        if (!send_open) open();
    }
    void send_returned() { send_open = false; }

    std::uint64_t current() const { return number; }
    bool serves(std::uint64_t request) const { return request != 0 && request == number; }

    // A host wait for `request`: false (nothing counted) when it is not the
    // request served or was stopped.
    bool enter_wait(std::uint64_t request) {
        if (!serves(request) || stopped) return false;
        ++waits;
        return true;
    }
    // False when `request` is not the one served (nothing to count down).
    bool leave_wait(std::uint64_t request) {
        if (!serves(request)) return false;
        if (waits > 0) --waits;
        return true;
    }

    // Marks `request` stopped; false (nothing marked) when it is not the one served.
    bool stop(std::uint64_t request) {
        if (!serves(request)) return false;
        stopped = true;
        return true;
    }
    bool is_stopped() const { return stopped; }

    // No send of the request is still to return and no host wait for it runs.
    bool settled() const { return !send_open && waits == 0; }

private:
    // Invariants: send_open is true from open() until that request's send
    // returned; waits counts the host waits of `number` only (reset by the
    // next open); stopped belongs to `number` and is cleared by the next open.
    std::uint64_t number = 0;  // 0 before the first request
    bool send_open = false;
    int waits = 0;
    bool stopped = false;
};

// Waits under `lock` until `ended()` or the deadline; true once it has ended.
// Looks again now and then: a timer's thread ends without notifying `changed`.
template <typename Ended>
bool wait_until_ended(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                      std::chrono::steady_clock::time_point deadline, Ended ended) {
    constexpr std::chrono::milliseconds recheck{20};
    while (!ended()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        changed.wait_until(lock, std::min(deadline, now + recheck));
    }
    return true;
}

}  // namespace qor
