// A USB and an IP connector at once, through the exports: the wait and the
// cancel act on the connector whose request is in flight, and the key update
// and the log directory reach both connectors. No USB adapter is needed: the
// USB connector looks for one only when it sends.

#include <unistd.h>

#include <future>
#include <string>

#include "eventually.h"
#include "exports_fixture.h"
#include "ip/pos_ip_address_connector.h"
#include "temp_dir.h"
#include "simulator_messages.h"
#include "terminals.h"

namespace reliability {
namespace {

class TwoConnectors : public ExportsTest {
protected:
    void SetUp() override {
        ExportsTest::SetUp();
        // The IP connector is made after the USB one, so USB is the active one.
        ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
        init_ip();
    }

    // The terminal answers the next request, signed with `key`, once it was
    // signed with that key; "" otherwise.
    static void answer_when_signed_with(HandTerminal& terminal, const std::string& body, const std::string& key) {
        terminal.play([body, key](HandTerminal& t) {
            const std::string frame = t.take_request();
            if (frame.empty() || frame != qor_sim::sign("{\"two\":1}", key)) return;
            t.reply(qor_sim::sign(body, key));
        });
    }

    // One IP transaction whose request and reply are signed with `key`: the
    // wait reads the reply.
    void expect_ip_transaction_signed_with(const std::string& key, const std::string& body) {
        HandTerminal terminal;
        answer_when_signed_with(terminal, body, key);
        const Outcome outcome = transact("{\"two\":1}", 5000);
        terminal.join();
        EXPECT_EQ(outcome.reply, body);
        EXPECT_EQ(outcome.code, 0) << outcome.message;
    }
};

TEST_F(TwoConnectors, TheWaitReadsTheIpReplyWhileUsbIsTheActiveConnector) {
    expect_ip_transaction_signed_with(kKey, "{\"status\":\"APPROVED\",\"two\":1}");
    // Delivered once: nothing is in flight any more.
    EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
}

TEST_F(TwoConnectors, TheCancelEndsTheIpWaitWhileUsbIsTheActiveConnector) {
    HandTerminal terminal;
    terminal.play([](HandTerminal& t) { t.take_request(); });  // never answers
    ASSERT_EQ(QOR_SendDataByIp(L"{\"two\":1}", 8000), 0);
    const auto started = Clock::now();
    auto wait = std::async(std::launch::async, [started] { return outcome_of(narrow(QOR_WaitForResponse()), started); });
    // The cancel comes while the wait runs.
    ASSERT_TRUE(qor_test::eventually([] { return qor::PosIpAddressConnector::is_job_still_running(); }, 5s));
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    const Outcome outcome = wait.get();
    terminal.join();
    EXPECT_EQ(outcome.reply, "");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_LT(outcome.wait_ms, 4000) << "the wait ran on to its time-out";
}

TEST_F(TwoConnectors, TheKeyUpdateAndTheLogDirectoryReachTheIpConnectorToo) {
    qor_test::TempDir logs{"qor-reliability-"};
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0);
    const std::string key = "the key of next week";
    ASSERT_EQ(QOR_UpdateKey(wide(key).c_str()), 0);

    const std::string body = "{\"status\":\"APPROVED\",\"key\":\"new\"}";
    expect_ip_transaction_signed_with(key, body);
    const std::vector<std::string> lines = log_lines(logs.path);
    EXPECT_TRUE(has_line_ending_with(lines, "Write data: " + qor_sim::sign("{\"two\":1}", key)));
    EXPECT_TRUE(has_line_ending_with(lines, "Received data: " + qor_sim::sign(body, key)));
}

// Creating or releasing the USB connector between an IP send and its wait
// must leave the IP request in flight: the wait still reads its reply.
class UsbLifecycleBetweenIpSendAndWait : public TwoConnectors,
                                         public ::testing::WithParamInterface<const char*> {};

TEST_P(UsbLifecycleBetweenIpSendAndWait, LeavesTheIpReplyToItsWait) {
    HandTerminal terminal;
    const std::string body = "{\"status\":\"APPROVED\",\"usb\":\"meanwhile\"}";
    answer_when_signed_with(terminal, body, kKey);
    ASSERT_EQ(QOR_SendDataByIp(L"{\"two\":1}", 5000), 0);
    if (std::string(GetParam()) == "release") {
        QOR_ReleaseUsbConnection();
    } else {
        ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
    }
    const auto started = Clock::now();
    const Outcome outcome = outcome_of(narrow(QOR_WaitForResponse()), started);
    terminal.join();
    EXPECT_EQ(outcome.reply, body) << "the IP reply was lost; code " << outcome.code << " " << outcome.message;
    EXPECT_EQ(outcome.code, 0) << outcome.message;
}

INSTANTIATE_TEST_SUITE_P(InitOrRelease, UsbLifecycleBetweenIpSendAndWait, ::testing::Values("init", "release"));

}  // namespace
}  // namespace reliability
