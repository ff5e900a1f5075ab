// The host releases the connector (or makes a new one) from another thread
// at every stage of a transaction: after the send, while the wait awaits the
// terminal's connection, while the terminal is connected and silent, in the
// middle of the reply, and just as the reply completes. The waiting thread
// returns promptly every time with no reply or the whole reply, nothing is
// left running, and the next transaction goes through.

#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "exports_fixture.h"
#include "ip/pos_ip_address_connector.h"
#include "ip_test_support.h"

namespace reliability {
namespace {

enum class Stage { after_send, awaiting_connection, connected_and_silent, middle_of_reply, reply_complete };

struct StageCase {
    const char* name;
    Stage stage;
};

const std::vector<StageCase> kStages = {
    {"after the send, before the wait", Stage::after_send},
    {"while awaiting the terminal's connection", Stage::awaiting_connection},
    {"while the terminal is connected and silent", Stage::connected_and_silent},
    {"in the middle of the reply", Stage::middle_of_reply},
    {"just as the reply completes", Stage::reply_complete},
};

struct Ending {
    const char* name;
    void (*end)();
};

const std::vector<Ending> kEndings = {
    {"QOR_ReleaseIpConnection", [] { QOR_ReleaseIpConnection(); }},
    {"QOR_InitIpConnection", [] { EXPECT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"fault-key"), 0); }},
};

const std::string kBody = "{\"status\":\"APPROVED\",\"stage\":\"any\"}";

class ReleaseRace : public ExportsTest {};

TEST_F(ReleaseRace, ReleaseOrInitFromAnotherThreadAtEveryStageEndsTheWaitCleanly) {
    HandTerminal terminal;
    for (const Ending& ending : kEndings) {
        for (const StageCase& stage : kStages) {
            SCOPED_TRACE(std::string(ending.name) + " " + stage.name);
            init_ip();
            std::promise<void> reached;
            terminal.play([&stage, &reached](HandTerminal& t) {
                if (t.take_request().empty()) return;
                if (stage.stage == Stage::after_send || stage.stage == Stage::awaiting_connection) {
                    reached.set_value();
                    return;  // never connects
                }
                const int fd = t.connect_reply();
                ASSERT_GE(fd, 0);
                const std::string reply = signed_reply(kBody);
                if (stage.stage == Stage::middle_of_reply) HandTerminal::send_all(fd, reply.substr(0, 30));
                if (stage.stage == Stage::reply_complete) {
                    HandTerminal::send_all(fd, reply);
                    close(fd);
                    reached.set_value();
                    return;
                }
                // The library is reading by now: it has accepted the
                // connection and taken what came on it.
                EXPECT_TRUE(ip_test::wait_until_accepted(9005, 5s));
                EXPECT_TRUE(ip_test::wait_until_peer_took_everything(fd, 5s));
                reached.set_value();
                // The release hangs up on the terminal.
                EXPECT_TRUE(HandTerminal::wait_for_close(fd, 10s)) << "the library kept the connection";
                close(fd);
            });

            ASSERT_EQ(QOR_SendDataByIp(L"{\"stage\":1}", 10000), 0);
            std::future<void> stage_reached = reached.get_future();
            if (stage.stage == Stage::after_send) {
                ASSERT_EQ(stage_reached.wait_for(10s), std::future_status::ready);
                std::thread(ending.end).join();
                const auto started = Clock::now();
                EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
                EXPECT_LT(ms(Clock::now() - started), 1000) << "a wait with nothing in flight blocked";
            } else {
                std::promise<long long> ended_after;
                std::atomic<bool> wait_returned{false};
                std::thread other([&] {
                    EXPECT_EQ(stage_reached.wait_for(10s), std::future_status::ready);
                    // The wait runs (a complete reply may have ended it already).
                    EXPECT_TRUE(qor_test::eventually(
                        [&] { return qor::PosIpAddressConnector::is_job_still_running() || wait_returned; }, 5s));
                    // Nothing marks the wait's accept from outside: a moment
                    // more puts the end inside it.
                    if (stage.stage == Stage::awaiting_connection) std::this_thread::sleep_for(50ms);
                    const auto started = Clock::now();
                    ending.end();
                    ended_after.set_value(ms(Clock::now() - started));
                });
                const std::string reply = narrow(QOR_WaitForResponse());
                wait_returned = true;
                other.join();
                // The whole reply or none at all, never a part of one.
                EXPECT_TRUE(reply.empty() || reply == kBody) << reply;
                EXPECT_LT(ended_after.get_future().get(), 3000) << "the release waited on the terminal";
            }
            terminal.join();
            EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());

            // Whole again: a new connector (or the one just made) transacts.
            if (ending.end == kEndings[0].end) init_ip();
            terminal.play([](HandTerminal& t) {
                if (t.take_request().empty()) return;
                t.reply(signed_reply(kBody));
            });
            const Outcome next = transact("{\"next\":1}", 5000);
            terminal.join();
            EXPECT_EQ(next.reply, kBody);
            EXPECT_EQ(next.code, 0) << next.message;
            QOR_ReleaseIpConnection();
        }
    }
}

}  // namespace
}  // namespace reliability
