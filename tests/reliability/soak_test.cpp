// A long run of IP transactions through the exports against the terminal
// simulator, run as programs of their own (one answering over IPv4, one
// never answering over IPv6), mixing good replies, wrong signatures,
// time-outs and cancels. Every good reply must arrive exactly once and
// unchanged, every failure must carry its own outcome, and the process's
// descriptors, threads and resident memory must come back to where they were.
//
// QOR_SOAK_TRANSACTIONS sets the number of transactions (scripts/run-soak.sh
// runs 100,000); QOR_SOAK_SEED repeats a run's mix.

#include <filesystem>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "build_flavour.h"
#include "eventually.h"
#include "ip/pos_ip_address_connector.h"
#include "process_probe.h"
#include "qor_pos_sdk.h"
#include "temp_dir.h"
#include "simulator_messages.h"
#include "terminals.h"
#include "wide_text.h"

namespace reliability {

using qor_test::narrow;
using qor_test::wide;
namespace {

using Clock = std::chrono::steady_clock;

long long ms(Clock::duration duration) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

constexpr char kKey[] = "soak-key";
constexpr char kWrongKey[] = "soak-key-of-another-till";
const std::wstring kAnsweringTerminal = L"127.0.0.1";
const std::wstring kSilentTerminal = L"0:0:0:0:0:0:0:1";

enum class Kind { good, wrong_signature, time_out, cancel };

const char* name_of(Kind kind) {
    switch (kind) {
    case Kind::good: return "good";
    case Kind::wrong_signature: return "wrong signature";
    case Kind::time_out: return "time-out";
    case Kind::cancel: return "cancel";
    }
    return "?";
}

// Cancels the running wait from a thread of its own, as a till's cancel
// button would: once the wait has begun, after a short random pause.
class Canceller {
public:
    Canceller() : thread([this] { serve(); }) {}
    ~Canceller() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    void cancel_soon(std::chrono::milliseconds pause) {
        std::lock_guard<std::mutex> lock(mutex);
        pending = true;
        this->pause = pause;
        changed.notify_all();
    }

    // Waits until the requested cancel has returned; its duration.
    std::chrono::milliseconds wait_until_done() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !pending; });
        return took;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || pending; });
            if (stopping) return;
            const auto wait_for = pause;
            lock.unlock();
            // Until the wait has started (bounded: a wait that ended at
            // once is cancelled all the same).
            qor_test::eventually([] { return qor::PosIpAddressConnector::is_job_still_running(); },
                                 std::chrono::seconds(5));
            std::this_thread::sleep_for(wait_for);  // the cancel's random moment in the wait
            const auto start = Clock::now();
            QOR_CancelWaitingPosTerminal();
            const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            lock.lock();
            took = duration;
            pending = false;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool pending = false;
    std::chrono::milliseconds pause{0};
    std::chrono::milliseconds took{0};
    std::thread thread;
};

struct Tally {
    long done[4] = {0, 0, 0, 0};
    long failures = 0;
};

class SoakRun {
public:
    explicit SoakRun(unsigned seed) : random(seed) {}

    // One transaction of the given kind; false (with a test failure added)
    // when its outcome is not the expected one.
    bool run(Kind kind, long number) {
        const std::string request = "{\"till\":7,\"transaction\":" + std::to_string(number) + "}";
        switch (kind) {
        case Kind::good: return good(request);
        case Kind::wrong_signature: return wrong_signature(request);
        case Kind::time_out: return time_out(request);
        case Kind::cancel: return cancel(request);
        }
        return false;
    }

    Kind draw() {
        const int roll = std::uniform_int_distribution<int>(0, 99)(random);
        if (roll < 50) return Kind::good;
        if (roll < 65) return Kind::wrong_signature;
        if (roll < 80) return Kind::time_out;
        return Kind::cancel;
    }

private:
    void use_terminal(const std::wstring& address) {
        if (address == current_terminal) return;
        EXPECT_EQ(QOR_UpdateIpAddress(address.c_str()), 0);
        current_terminal = address;
    }

    static std::string wait() { return narrow(QOR_WaitForResponse()); }

    // A delivered reply is gone once it has been given: the next wait,
    // with nothing in flight, returns nothing.
    static bool delivered_once() { return narrow(QOR_WaitForResponse()).empty(); }

    bool good(const std::string& request) {
        use_terminal(kAnsweringTerminal);
        EXPECT_EQ(QOR_SendDataByIp(wide(request).c_str(), 5000), 0);
        const std::string reply = wait();
        const std::string expected =
            "{\"status\":\"APPROVED\",\"signature\":\"valid\",\"request\":" + qor_sim::json_string(request) + "}";
        EXPECT_EQ(reply, expected);
        EXPECT_EQ(QOR_GetErrorCode(), 0) << narrow(QOR_GetErrorMessage());
        EXPECT_TRUE(delivered_once()) << "a reply was delivered twice";
        return reply == expected && QOR_GetErrorCode() == 0;
    }

    bool wrong_signature(const std::string& request) {
        use_terminal(kAnsweringTerminal);
        // The terminal signs with the shop's key; this till checks with another.
        EXPECT_EQ(QOR_UpdateKey(wide(kWrongKey).c_str()), 0);
        EXPECT_EQ(QOR_SendDataByIp(wide(request).c_str(), 5000), 0);
        const std::string reply = wait();
        const int code = QOR_GetErrorCode();
        const std::string message = narrow(QOR_GetErrorMessage());
        EXPECT_EQ(QOR_UpdateKey(wide(kKey).c_str()), 0);
        EXPECT_EQ(reply, "");
        EXPECT_EQ(code, 8);
        EXPECT_EQ(message, "Invalid hash.");
        return reply.empty() && code == 8 && message == "Invalid hash.";
    }

    bool time_out(const std::string& request) {
        use_terminal(kSilentTerminal);
        EXPECT_EQ(QOR_SendDataByIp(wide(request).c_str(), 20), 0);
        const auto start = Clock::now();
        const std::string reply = wait();
        const auto took = Clock::now() - start;
        EXPECT_EQ(reply, "");
        EXPECT_EQ(QOR_GetErrorCode(), 0) << narrow(QOR_GetErrorMessage());
        EXPECT_GE(ms(took), 15) << "the wait ended before its time-out";
        EXPECT_LT(ms(took), 5000);
        return reply.empty() && QOR_GetErrorCode() == 0;
    }

    bool cancel(const std::string& request) {
        use_terminal(kSilentTerminal);
        EXPECT_EQ(QOR_SendDataByIp(wide(request).c_str(), 10000), 0);
        canceller.cancel_soon(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 8)(random)));
        const auto start = Clock::now();
        const std::string reply = wait();
        const auto took = Clock::now() - start;
        const auto cancel_took = canceller.wait_until_done();
        EXPECT_EQ(reply, "");
        EXPECT_EQ(QOR_GetErrorCode(), 0) << narrow(QOR_GetErrorMessage());
        // Far below the 10 s time-out: the cancel ended the wait.
        EXPECT_LT(ms(took), 5000) << "the wait ran on after the cancel";
        EXPECT_LT(cancel_took.count(), 5000) << "the cancel waited for the time-out";
        return reply.empty() && took < std::chrono::seconds(5) && cancel_took < std::chrono::seconds(5);
    }

    std::mt19937 random;
    std::wstring current_terminal = kAnsweringTerminal;
    Canceller canceller;
};

// Log files of a long run are removed now and then; the sink makes new ones.
void clear_log_files(const std::filesystem::path& directory) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        std::filesystem::remove(entry.path(), ignored);
}

TEST(Soak, MixedTransactionsDeliverEveryGoodReplyOnceAndLeaveNothingBehind) {
    if (simulator_program().empty()) GTEST_SKIP() << "the terminal simulator program is not built";
    const long transactions = from_environment("QOR_SOAK_TRANSACTIONS", sanitized_build ? 300 : 1000);
    const unsigned seed = static_cast<unsigned>(
        from_environment("QOR_SOAK_SEED", static_cast<long>(std::random_device()() & 0x7fffffff)));
    SCOPED_TRACE("QOR_SOAK_SEED=" + std::to_string(seed));
    // Memory is compared between the first and the last window of the run.
    const long window = std::min<long>(1000, std::max<long>(1, transactions / 5));

    ChildProcess answering(simulator_program(), {"--listen", "127.0.0.1", "--key", kKey, "--mode", "normal"},
                           "listening on");
    ChildProcess silent(simulator_program(), {"--listen", "0:0:0:0:0:0:0:1", "--key", kKey, "--mode", "never"},
                        "listening on");
    qor_test::TempDir scratch{"qor-reliability-"};
    const std::filesystem::path logs = scratch.path / "logs";

    ASSERT_EQ(QOR_InitIpConnection(kAnsweringTerminal.c_str(), wide(kKey).c_str()), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.string()).c_str()), 0);

    std::size_t threads_before = 0;
    std::size_t descriptors_before = 0;
    std::size_t resident_after_first_window = 0;
    Tally tally;
    {
        SoakRun run(seed);
        threads_before = thread_count();
        descriptors_before = descriptor_count();
        const auto start = Clock::now();
        for (long number = 1; number <= transactions; ++number) {
            const Kind kind = run.draw();
            ++tally.done[static_cast<int>(kind)];
            if (!run.run(kind, number)) {
                ADD_FAILURE() << "transaction " << number << " (" << name_of(kind) << ") had a wrong outcome";
                if (++tally.failures >= 5) break;  // the rest would only repeat it
            }
            if (number % 1000 == 0) clear_log_files(logs);
            if (number == window) resident_after_first_window = resident_bytes();
            if (number % 10000 == 0)
                std::printf("soak: %ld transactions, %lld s, resident %zu KiB\n", number,
                            static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                            resident_bytes() / 1024);
        }
    }
    const std::size_t resident_at_end = resident_bytes();
    std::printf(
        "soak: %ld good, %ld wrong signatures, %ld time-outs, %ld cancels; resident %zu KiB after the "
        "first %ld, %zu KiB at the end\n",
        tally.done[0], tally.done[1], tally.done[2], tally.done[3], resident_after_first_window / 1024, window,
        resident_at_end / 1024);

    // The connector still exists: what is left now is the library's.
    EXPECT_EQ(wait_for_thread_count(threads_before - 1, 10s), threads_before - 1)
        << "threads left besides the test's own (the canceller has ended)";
    EXPECT_EQ(wait_for_descriptor_count(descriptors_before, 5s), descriptors_before) << "descriptors left:\n"
                                                                                     << joined(descriptor_targets());
    if (!sanitized_build) {
        // Sanitizer builds keep freed memory in quarantine: only the normal
        // build can bound the growth.
        EXPECT_LE(resident_at_end, resident_after_first_window + 1024 * 1024)
            << "resident memory grew by more than 1 MiB between the first and the last window";
    }
    QOR_ReleaseIpConnection();
}

}  // namespace
}  // namespace reliability
