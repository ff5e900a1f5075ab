// The host replaces the key and the log callable while a worker verifies
// replies and logs (meant for ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "recording_connector.h"

namespace {

const std::string kBody = "{\"status\":\"APPROVED\",\"amount\":100}";
const std::string kSignedWithSecret = "@996555718D1C451876E129F78D29A027" + kBody;

TEST(Concurrency, HostChangesKeyAndCallableWhileAWorkerVerifiesAndLogs) {
    RecordingConnector conn("secret");
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    // Generation of the last callable whose removal has returned.
    std::atomic<int> removed_generation{0};
    std::atomic<int> late_calls{0};
    std::atomic<int> iterations{0};

    std::thread worker([&] {
        while (!stop.load()) {
            conn.verify_response(kSignedWithSecret);
            // Any call that starts after generation g was removed must not reach g's callable.
            const int removed_before_call = removed_generation.load();
            conn.on_logging(std::to_string(removed_before_call));
            iterations.fetch_add(1);
        }
    });

    for (int generation = 1; generation <= 300; ++generation) {
        conn.update_key(generation % 2 ? "other" : "secret");
        conn.set_log_callback([generation, &logged, &late_calls](std::string text) {
            logged.fetch_add(1);
            if (std::stoi(text) >= generation) late_calls.fetch_add(1);
        });
        // Let the worker run a couple of rounds with this callable and key.
        const int start = iterations.load();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (iterations.load() < start + 2 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        conn.remove_log_callback();
        removed_generation.store(generation);
    }
    stop = true;
    worker.join();

    EXPECT_EQ(late_calls.load(), 0);
    EXPECT_EQ(conn.get_key(), "secret");
    // Every check was made with one whole key: the reply passed or failed, nothing else.
    for (const std::string& handed_on : conn.take_calls()) {
        ASSERT_TRUE(handed_on.empty() || handed_on == kBody) << handed_on;
    }
    EXPECT_GT(logged.load(), 0);
}

}  // namespace
