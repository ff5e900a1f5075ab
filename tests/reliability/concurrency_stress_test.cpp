// Several host threads call the exports against simulated terminals (one
// answering at once over IPv4, one a little later over IPv6, one never)
// for a bounded time. Every call runs under a watchdog, every outcome read
// back must be one the library can produce, and once the threads have
// stopped the library must be idle and whole: a send is accepted and
// answered, and no thread or descriptor of the library is left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_flavour.h"
#include "call_watchdog.h"
#include "no_real_adapters.h"
#include "outcome_checks.h"
#include "process_probe.h"
#include "qor_pos_sdk.h"
#include "temp_dir.h"
#include "terminals.h"
#include "wide_text.h"

namespace reliability {

using qor_test::narrow;
using qor_test::wide;
namespace {

constexpr char kKey[] = "stress-key";
constexpr std::size_t kHostThreads = 4;
constexpr std::size_t kTills = 2;  // the other host threads meddle

// Addresses a host may give: the terminals (answering at once, answering a
// little later, never answering), an address where nothing listens, and
// texts the connector refuses when it sends.
const std::vector<std::wstring> kAddresses = {
    L"127.0.0.1", L"127.0.0.1", L"0:0:0:0:0:0:0:1", L"0:0:0:0:0:0:0:1", L"127.0.0.2",
    L"127.0.0.3", L"::1",       L"not-an-address"};

// The keys a host may give: the right one, a wrong one (replies then fail
// their check) and texts the export refuses.
struct KeyChoice {
    const wchar_t* text;
};
const std::vector<KeyChoice> kKeys = {{L"stress-key"}, {L"stress-key"}, {L"stress-key"}, {L"another-key"},
                                      {L""},           {nullptr},       {L"k\x20AC"}};

class HostThread;
using Action = void (HostThread::*)();
using Actions = std::vector<std::pair<int, Action>>;

// Two kinds of host thread. Tills run transactions (send, then wait) one
// after another; meddlers call everything else at random moments: cancels,
// Init and Release of both kinds, key and address changes, the log
// directory, the getters, and now and then a send or a wait of their own.
class HostThread {
public:
    enum class Role { till, meddler };

    HostThread(std::size_t slot, Role role, unsigned seed, CallWatchdog& watchdog, const std::wstring& log_directory,
               const std::wstring& not_a_directory)
        : slot(slot),
          role(role),
          random(seed),
          watchdog(watchdog),
          log_directory(log_directory),
          not_a_directory(not_a_directory) {}

    void run_until(std::chrono::steady_clock::time_point end) {
        while (std::chrono::steady_clock::now() < end) {
            one_call(role == Role::till ? till_actions() : meddler_actions());
            // Nobody calls flat out: a till thinks between transactions (and
            // does not spin when its sends fail), a meddler acts every few
            // milliseconds, so that transactions can finish between its calls.
            const int pause_ms = role == Role::till ? std::uniform_int_distribution<int>(5, 25)(random)
                                                    : std::uniform_int_distribution<int>(0, 15)(random);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }

    int replies = 0;

private:
    static const Actions& till_actions();
    static const Actions& meddler_actions();

    template <typename T>
    const T& pick(const std::vector<T>& choices) {
        return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
    }

    template <typename Call>
    auto watch(const char* name, Call&& call) {
        return watchdog.run(slot, name, std::forward<Call>(call));
    }

    // One action drawn by weight.
    void one_call(const Actions& actions) {
        int total = 0;
        for (const auto& action : actions) total += action.first;
        int roll = std::uniform_int_distribution<int>(0, total - 1)(random);
        for (const auto& [weight, action] : actions) {
            if (roll < weight) return (this->*action)();
            roll -= weight;
        }
    }

    void transaction() {
        send_ip();
        wait();
    }

    void send_ip() {
        static const int timeouts[] = {40, 400, 1500};
        const int timeout = timeouts[std::uniform_int_distribution<int>(0, 2)(random)];
        const std::wstring request =
            L"{\"thread\":" + std::to_wstring(slot) + L",\"n\":" + std::to_wstring(++sent) + L"}";
        watch("QOR_SendDataByIp", [&] { return QOR_SendDataByIp(request.c_str(), timeout); });
    }

    void wait() {
        const std::string reply = watch("QOR_WaitForResponse", [] { return narrow(QOR_WaitForResponse()); });
        if (reply.empty()) return;
        ++replies;
        EXPECT_TRUE(is_simulator_reply(reply)) << "reply: " << reply;
    }

    void init_ip() {
        const std::wstring address = pick(kAddresses);
        watch("QOR_InitIpConnection", [&] { return QOR_InitIpConnection(address.c_str(), wide(kKey).c_str()); });
    }

    void release_ip() {
        watch("QOR_ReleaseIpConnection", [] {
            QOR_ReleaseIpConnection();
            return 0;
        });
    }

    void init_usb() {
        watch("QOR_InitUsbConnection", [] { return QOR_InitUsbConnection(L"stress-key"); });
    }

    void release_usb() {
        watch("QOR_ReleaseUsbConnection", [] {
            QOR_ReleaseUsbConnection();
            return 0;
        });
    }

    void send_usb() {
        if (!reliability::usb_adapters_hidden()) return;  // never write to a real adapter
        watch("QOR_SendDataByUsb", [] { return QOR_SendDataByUsb(L"{\"usb\":1}", 100); });
    }

    void cancel() {
        watch("QOR_CancelWaitingPosTerminal", [] { return QOR_CancelWaitingPosTerminal(); });
    }

    void update_key() {
        const wchar_t* key = pick(kKeys).text;
        watch("QOR_UpdateKey", [key] { return QOR_UpdateKey(key); });
    }

    void update_address() {
        const std::wstring address = pick(kAddresses);
        watch("QOR_UpdateIpAddress", [&] { return QOR_UpdateIpAddress(address.c_str()); });
    }

    void set_log_directory() {
        const bool usable = std::uniform_int_distribution<int>(0, 3)(random) != 0;
        const std::wstring& directory = usable ? log_directory : not_a_directory;
        watch("QOR_SetLogDirectoryPath", [&] { return QOR_SetLogDirectoryPath(directory.c_str()); });
    }

    void remove_log_directory() {
        watch("QOR_RemoveLogDirectoryPath", [] { return QOR_RemoveLogDirectoryPath(); });
    }

    // The getters, read in full: a stale or freed text shows up here.
    void read_error() {
        const int code = watch("QOR_GetErrorCode", [] { return QOR_GetErrorCode(); });
        EXPECT_TRUE(is_expected_code(code)) << "code " << code;
        const std::string message = watch("QOR_GetErrorMessage", [] { return narrow(QOR_GetErrorMessage()); });
        EXPECT_TRUE(is_expected_message(message)) << "message: " << message;
    }

    const std::size_t slot;
    const Role role;
    std::mt19937 random;
    CallWatchdog& watchdog;
    const std::wstring& log_directory;
    const std::wstring& not_a_directory;
    long sent = 0;
};

// Waits until the terminals have finished with every request they took, so
// that no late reply of theirs meets the checks that follow.
const Actions& HostThread::till_actions() {
    static const Actions actions = {
        {85, &HostThread::transaction}, {5, &HostThread::wait}, {10, &HostThread::read_error}};
    return actions;
}

const Actions& HostThread::meddler_actions() {
    static const Actions actions = {
        {3, &HostThread::transaction},
        {3, &HostThread::send_ip},
        {4, &HostThread::wait},
        {6, &HostThread::init_ip},
        {3, &HostThread::release_ip},
        {2, &HostThread::init_usb},
        {4, &HostThread::release_usb},
        {3, &HostThread::send_usb},
        {10, &HostThread::cancel},
        {10, &HostThread::update_key},
        {8, &HostThread::update_address},
        {8, &HostThread::set_log_directory},
        {4, &HostThread::remove_log_directory},
        {32, &HostThread::read_error},
    };
    return actions;
}

// A request may still wait in a terminal's backlog, so a terminal is done
// only once it has taken nothing new for a while.
void wait_until_terminals_are_done(std::vector<qor_test::SimulatorThread*> terminals) {
    for (qor_test::SimulatorThread* terminal : terminals) {
        std::size_t taken = terminal->simulator().exchanges().size();
        for (;;) {
            ASSERT_TRUE(terminal->simulator().wait_for_finished(taken, 15s));
            // Quiet for a while: nothing announces that a backlog is empty.
            std::this_thread::sleep_for(500ms);
            const std::size_t now = terminal->simulator().exchanges().size();
            if (now == taken) break;
            taken = now;
        }
    }
}

TEST(ConcurrencyStress, RandomCallsFromSeveralThreadsLeaveAnIdleWholeLibrary) {
    // Each terminal serves one request at a time. It waits a little, then
    // tries its reply connection once, so that it never spends longer on a
    // request than the shortest transaction lasts: otherwise requests pile
    // up in its backlog, and a full backlog drops the library's connection
    // attempts, which then take seconds. Time-outs come from the terminal
    // that never answers.
    qor_sim::Options prompt = qor_test::simulator_options("127.0.0.1", kKey, qor_sim::Mode::normal);
    qor_sim::Options late = qor_test::simulator_options("0:0:0:0:0:0:0:1", kKey, qor_sim::Mode::normal);
    qor_sim::Options silent = qor_test::simulator_options("127.0.0.2", kKey, qor_sim::Mode::never);
    prompt.delay_ms = 5;
    late.delay_ms = 30;
    prompt.reply_connect_window_ms = late.reply_connect_window_ms = 0;
    qor_test::SimulatorThread prompt_terminal(prompt);
    qor_test::SimulatorThread late_terminal(late);
    qor_test::SimulatorThread silent_terminal(silent);

    qor_test::TempDir scratch{"qor-reliability-"};
    const std::wstring log_directory = wide((scratch.path / "logs").string());
    const std::wstring not_a_directory = wide((scratch.path / "file").string());
    std::fclose(std::fopen((scratch.path / "file").c_str(), "w"));

    QOR_ReleaseUsbConnection();
    QOR_ReleaseIpConnection();
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", wide(kKey).c_str()), 0);

    const unsigned seed = static_cast<unsigned>(
        from_environment("QOR_STRESS_SEED", static_cast<long>(std::random_device()() & 0x7fffffff)));
    const long seconds = from_environment("QOR_STRESS_SECONDS", 12);
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("QOR_STRESS_SEED=" + std::to_string(seed));

    // No call may take longer than this. The longest legitimate ones are a
    // wait of 1.5 s, and a send whose connection attempt a full terminal
    // backlog delays (bounded by the library at 10 s).
    CallWatchdog watchdog(kHostThreads + 1, 30s);
    const std::size_t threads_before = thread_count();
    const std::size_t descriptors_before = descriptor_count();
    std::vector<std::unique_ptr<HostThread>> hosts;
    for (std::size_t i = 0; i < kHostThreads; ++i)
        hosts.push_back(std::make_unique<HostThread>(i, i < kTills ? HostThread::Role::till : HostThread::Role::meddler,
                                                     seed + static_cast<unsigned>(i), watchdog, log_directory,
                                                     not_a_directory));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> running;
    for (auto& host : hosts) running.emplace_back([&host, end] { host->run_until(end); });
    for (std::thread& thread : running) thread.join();

    int replies = 0;
    for (const auto& host : hosts) replies += host->replies;
    RecordProperty("replies", std::to_string(replies));
    std::printf("stress: %zu + %zu + %zu requests reached the terminals, %d replies delivered, longest call %lld ms\n",
                prompt_terminal.simulator().exchanges().size(), late_terminal.simulator().exchanges().size(),
                silent_terminal.simulator().exchanges().size(), replies,
                static_cast<long long>(watchdog.longest().count()));
    std::printf("%s", watchdog.summary().c_str());

    // Quiescence. The last USB connector goes; the IP connector that lived
    // through the run (or a new one) is pointed at the prompt terminal.
    const std::size_t me = kHostThreads;
    watchdog.run(me, "QOR_ReleaseUsbConnection", [] {
        QOR_ReleaseUsbConnection();
        return 0;
    });
    wait_until_terminals_are_done({&prompt_terminal, &late_terminal, &silent_terminal});
    if (QOR_UpdateIpAddress(L"127.0.0.1") != 0) {
        ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", wide(kKey).c_str()), 0);
    }
    ASSERT_EQ(QOR_UpdateKey(wide(kKey).c_str()), 0);
    // A meddler's last call may have been a send of its own that no wait
    // took: that request is rightly still in flight, and a wait ends it (at
    // its time-out at the latest). With nothing in flight it returns at once.
    watchdog.run(me, "QOR_WaitForResponse", [] { return narrow(QOR_WaitForResponse()); });

    // The busy flag is 0: the send is accepted, reaches the terminal and its
    // reply, and only its reply, comes back once.
    const std::size_t taken_before = prompt_terminal.simulator().exchanges().size();
    ASSERT_EQ(watchdog.run(me, "QOR_SendDataByIp", [] { return QOR_SendDataByIp(L"{\"final\":true}", 5000); }), 0);
    const std::string reply = watchdog.run(me, "QOR_WaitForResponse", [] { return narrow(QOR_WaitForResponse()); });
    EXPECT_EQ(prompt_terminal.simulator().exchanges().size(), taken_before + 1);
    EXPECT_NE(reply.find("{\\\"final\\\":true}"), std::string::npos) << "reply: " << reply;
    EXPECT_EQ(QOR_GetErrorCode(), 0) << narrow(QOR_GetErrorMessage());
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "") << "the reply was delivered twice";

    watchdog.run(me, "QOR_ReleaseIpConnection", [] {
        QOR_ReleaseIpConnection();
        return 0;
    });
    EXPECT_EQ(wait_for_thread_count(threads_before, 10s), threads_before) << "threads of the library are left";
    EXPECT_EQ(wait_for_descriptor_count(descriptors_before, 5s), descriptors_before) << "descriptors left:\n"
                                                                                     << joined(descriptor_targets());
}

}  // namespace
}  // namespace reliability
