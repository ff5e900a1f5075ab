// A cancel from a second thread while the terminal's approval is arriving,
// round after round, through the exports over real loopback sockets: once the
// library has taken a reply ("Received data: " in the log), that reply is the
// sale's outcome whatever moment the cancel comes at; the wait never returns
// the empty text for it.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "build_flavour.h"
#include "exports_fixture.h"
#include "log_follower.h"
#include "temp_dir.h"

namespace reliability {
namespace {

using CancelRace = ExportsTest;

// Busy-waits `span`: a sleep would round the short delays up to the
// scheduler's tick and miss the window the test aims at.
void spin_for(std::chrono::microseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
    }
}

TEST_F(CancelRace, AReplyTakenBeforeOrDuringACancelIsTheSalesOutcome) {
    const int rounds = sanitized_build ? 800 : 3000;
    qor_test::TempDir logs{"qor-cancel-race-"};
    HandTerminal terminal;
    init_ip();
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0);
    LogFollower log(logs.path);

    // The terminal answers every request at once and says when it has.
    std::mutex written_mutex;
    std::condition_variable written_changed;
    int written = -1;
    terminal.play([&](HandTerminal& t) {
        for (int round = 0; round < rounds; ++round) {
            if (t.take_request().empty()) return;
            t.reply(signed_reply("{\"sale\":" + std::to_string(round) + "}"));
            std::lock_guard<std::mutex> lock(written_mutex);
            written = round;
            written_changed.notify_all();
        }
    });

    std::mt19937 random(20270102);
    // The cancel comes up to this long after the reply was written; widened
    // while no reply gets through first (a slow, sanitized build).
    int most_delay_us = 1500;
    std::size_t lines_seen = 0;
    int lost = 0;
    int delivered = 0;
    for (int round = 0; round < rounds && lost == 0; ++round) {
        const std::string body = "{\"sale\":" + std::to_string(round) + "}";
        ASSERT_EQ(QOR_SendDataByIp(wide(body).c_str(), 5000), 0) << "round " << round;
        auto till = std::async(std::launch::async, [] {
            const std::string reply = narrow(QOR_WaitForResponse());
            return outcome_of(reply, Clock::now());
        });
        {
            std::unique_lock<std::mutex> lock(written_mutex);
            ASSERT_TRUE(written_changed.wait_for(lock, 10s, [&] { return written >= round; })) << "round " << round;
        }
        if (round % 50 == 49 && delivered == 0) most_delay_us *= 2;
        spin_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, most_delay_us)(random)));
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        const Outcome outcome = till.get();

        const auto lines = log.lines();
        bool taken = false;
        for (std::size_t i = lines_seen; i < lines.size(); ++i) {
            taken |= lines[i].find("Received data: " + signed_reply(body)) != std::string::npos;
        }
        lines_seen = lines.size();
        if (outcome.reply == body) {
            ++delivered;
        } else {
            EXPECT_EQ(outcome.reply, "") << "round " << round << ": another sale's reply";
            if (taken) {
                ++lost;
                ADD_FAILURE() << "round " << round << ": the reply was taken (\"Received data: \") yet the wait "
                              << "returned the empty text with code " << outcome.code;
            }
        }
    }
    terminal.join();
    // Both sides of the window were hit: some cancels came first, some replies.
    EXPECT_GT(delivered, 0);
    RecordProperty("delivered", delivered);
}

}  // namespace
}  // namespace reliability
