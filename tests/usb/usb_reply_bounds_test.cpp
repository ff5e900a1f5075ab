// The bounds of one reply: it ends at the latest 30 s after its first byte
// (shortened here, so the case ends in moments), and one over 1 MiB is cut
// there and fails without a check. Its own executable: the 1 MiB cases run
// beside the other suites.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/bounds.h"
#include "shortened_bounds.h"
#include "usb_connector_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbConnectorTest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1048576;

std::size_t total_size(const std::vector<std::string>& parts) {
    std::size_t n = 0;
    for (const std::string& p : parts) n += p.size();
    return n;
}

TEST_F(UsbConnectorTest, AReplyThatNeverFallsQuietIsCutAtTheTimeCapAndChecked) {
    EXPECT_EQ(qor_pos_reply::time_cut_line(), "Reply cut after 30000 ms.");
    const qor_test::ReplyTimeCap cap(1500ms);
    const std::string body = R"({"result":"approved"})";
    std::atomic<bool> stop{false};
    Clock::time_point first_byte;
    terminal->play([&stop, &first_byte, body](TerminalStandIn& t) {
        t.receive(5000ms);
        first_byte = Clock::now();
        t.send(qor_test::sign(body, kKey));
        // Line ends every 200 ms (inside the 300 ms quiet window), for longer
        // than the cap: the quiet window never comes. The pauses are the
        // chattering peer itself.
        const auto give_up = Clock::now() + 40s;
        while (!stop && Clock::now() < give_up) {
            std::this_thread::sleep_for(200ms);
            t.send("\r\n");
        }
    });
    transact("request", 5000);
    const auto ended = Clock::now();
    stop = true;
    terminal->join();

    // From the first byte to the end: the cap, not the time-out or the peer.
    EXPECT_GE(ended - first_byte, 1400ms);
    EXPECT_LT(ended - first_byte, 4500ms);
    EXPECT_TRUE(reports.has("log: Reply cut after 1500 ms."));
    // What came is checked as at a quiet window: the trailing line ends go.
    EXPECT_EQ(reports.starting_with("received: "), std::vector<std::string>{body});
    EXPECT_FALSE(reports.has("timeout"));
    expect_idle();
}

TEST_F(UsbConnectorTest, AReplyOverOneMebibyteIsCutThereAndFailsUnchecked) {
    struct Case {
        const char* what;
        std::size_t size;  // bytes the terminal writes
        bool cut;
    };
    const std::vector<Case> cases = {
        {"exactly 1 MiB", kMiB, false},
        {"one byte more", kMiB + 1, true},
        {"2.5 MiB", kMiB * 5 / 2, true},
    };
    for (const Case& c : cases) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        // A signed reply of the size: "@", 32 digits, the body.
        const std::string reply = qor_test::sign("{" + std::string(c.size - 35, 'x') + "}", kKey);
        ASSERT_EQ(reply.size(), c.size);
        terminal->play([reply](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            t.send(reply);  // blocks while the library reads no more
            if (t.receive(10000ms).empty()) return;
            t.send("OK");
        });
        connector->send_transaction("request", 5000);
        connector->read_response_with_thread();

        const auto received = seen.starting_with("log: Received data: ");
        if (c.cut) {
            EXPECT_EQ(total_size(received), kMiB + 1) << c.what;
            EXPECT_TRUE(seen.has("log: Reply cut at 1048576 bytes.")) << c.what;
            EXPECT_EQ(seen.starting_with("error: "), std::vector<std::string>{"8 Invalid hash."}) << c.what;
            EXPECT_TRUE(seen.starting_with("received: ").empty()) << c.what;
        } else {
            EXPECT_EQ(total_size(received), kMiB) << c.what;
            EXPECT_FALSE(seen.has("log: Reply cut at 1048576 bytes.")) << c.what;
            ASSERT_EQ(seen.starting_with("received: ").size(), 1u) << c.what;
            EXPECT_EQ(seen.starting_with("received: ")[0], reply.substr(33)) << c.what;
        }
        expect_idle();

        // The rest is drained before the next request (its log line kept to
        // 1 MiB) and is not the next reply.
        connector->send_transaction("next", 5000);
        connector->read_response_with_thread();
        terminal->join();
        const auto drained = seen.starting_with("log: Drained before the request: ");
        const std::size_t rest = c.size - std::min(c.size, kMiB + 1);
        if (rest == 0) {
            EXPECT_TRUE(drained.empty()) << c.what;
        } else {
            ASSERT_EQ(drained.size(), 1u) << c.what;
            EXPECT_EQ(drained[0], reply.substr(kMiB + 1, kMiB)) << c.what;
        }
        EXPECT_EQ(seen.starting_with("received: ").back(), "OK") << c.what;
        expect_idle();
    }
}

}  // namespace
