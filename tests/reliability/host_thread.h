#pragma once
// A host thread of its own that runs the calls handed to it, one after the
// other: its error record is its own, as another till thread's would be.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace reliability {

class HostThread {
public:
    HostThread() : thread([this] { serve(); }) {}
    ~HostThread() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();  // after the calls still queued
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    template <typename Call>
    auto run(Call call) -> std::future<decltype(call())> {
        auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
        auto result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back([task] { (*task)(); });
        }
        changed.notify_all();
        return result;
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return stopping || !calls.empty(); });
                if (calls.empty()) return;
                call = std::move(calls.front());
                calls.pop_front();
            }
            call();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> calls;
    bool stopping = false;
    std::thread thread;
};

}  // namespace reliability
