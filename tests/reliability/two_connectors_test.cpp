// A USB and an IP connector at once, through the exports: the wait and the
// cancel act on the connector whose request is in flight, the key update
// reaches the active connector and the one in flight, and the log directory
// reaches both connectors. No USB adapter is needed: the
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
    auto wait =
        std::async(std::launch::async, [started] { return outcome_of(narrow(QOR_WaitForResponse()), started); });
    // The cancel comes while the wait runs.
    ASSERT_TRUE(qor_test::eventually([] { return qor::PosIpAddressConnector::is_job_still_running(); }, 5s));
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    const Outcome outcome = wait.get();
    terminal.join();
    EXPECT_EQ(outcome.reply, "");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_LT(outcome.wait_ms, 4000) << "the wait ran on to its time-out";
}

TEST_F(TwoConnectors, TheLogDirectoryReachesTheIpConnectorToo) {
    qor_test::TempDir logs{"qor-reliability-"};
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.path.string()).c_str()), 0);

    const std::string body = "{\"status\":\"APPROVED\",\"logged\":1}";
    expect_ip_transaction_signed_with(kKey, body);
    const std::vector<std::string> lines = log_lines(logs.path);
    EXPECT_TRUE(has_line_ending_with(lines, "Write data: " + qor_sim::sign("{\"two\":1}", kKey)));
    EXPECT_TRUE(has_line_ending_with(lines, "Received data: " + qor_sim::sign(body, kKey)));
}

// Two terminals, two keys: a key update with nothing in flight is the active
// (USB) connector's, and the IP terminal's transactions keep their own key.
TEST_F(TwoConnectors, AKeyUpdateWithNothingInFlightLeavesTheIpKey) {
    ASSERT_EQ(QOR_UpdateKey(L"the USB terminal's key"), 0);
    expect_ip_transaction_signed_with(kKey, "{\"status\":\"APPROVED\",\"kept\":1}");
}

// A key update while the IP request is in flight also reaches the IP
// connector: its wait checks the reply with the key the host has just set,
// which the terminal now signs with; the old key would fail the reply (8).
TEST_F(TwoConnectors, AKeyUpdateDuringAnIpRequestChecksItsReplyWithTheNewKey) {
    const std::string renewed = "the key of next week";
    const std::string body = "{\"status\":\"APPROVED\",\"key\":\"new\"}";
    {
        std::promise<void> updated;
        HandTerminal terminal;
        terminal.play([&, done = updated.get_future().share()](HandTerminal& t) {
            if (t.take_request() != qor_sim::sign("{\"two\":1}", kKey)) return;
            done.wait_for(10s);
            t.reply(qor_sim::sign(body, renewed));
        });
        ASSERT_EQ(QOR_SendDataByIp(L"{\"two\":1}", 5000), 0);
        ASSERT_EQ(QOR_UpdateKey(wide(renewed).c_str()), 0);
        updated.set_value();
        const Outcome outcome = outcome_of(narrow(QOR_WaitForResponse()), Clock::now());
        terminal.join();
        EXPECT_EQ(outcome.reply, body) << "code " << outcome.code << " " << outcome.message;
        EXPECT_EQ(outcome.code, 0) << outcome.message;
    }
    // The IP connector keeps the new key for its next request.
    expect_ip_transaction_signed_with(renewed, "{\"status\":\"APPROVED\",\"next\":1}");
}

// Creating or releasing the USB connector between an IP send and its wait
// must leave the IP request in flight: the wait still reads its reply.
class UsbLifecycleBetweenIpSendAndWait : public TwoConnectors, public ::testing::WithParamInterface<const char*> {};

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

// An explicit USB Init does not end an IP request in flight: a USB send made
// before that request's outcome is refused as in flight (-10005) and sends
// nothing, and the wait still reads the IP reply; then USB sends again.
TEST_F(TwoConnectors, AUsbSendAfterAUsbInitDuringAnIpRequestIsRefusedAsInFlight) {
    HandTerminal terminal;
    const std::string body = "{\"status\":\"APPROVED\",\"usb\":\"refused\"}";
    answer_when_signed_with(terminal, body, kKey);
    ASSERT_EQ(QOR_SendDataByIp(L"{\"two\":1}", 5000), 0);
    ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
    EXPECT_EQ(QOR_SendDataByUsb(L"{\"usb\":1}", 1000), -1);
    EXPECT_EQ(QOR_GetErrorCode(), QOR_TRANSACTION_IN_FLIGHT_ERROR);
    const Outcome outcome = outcome_of(narrow(QOR_WaitForResponse()), Clock::now());
    terminal.join();
    EXPECT_EQ(outcome.reply, body) << "code " << outcome.code << " " << outcome.message;
    // The IP outcome taken, a USB send is accepted (no adapter here: error 9).
    EXPECT_EQ(QOR_SendDataByUsb(L"{\"usb\":2}", 1000), 0);
    EXPECT_EQ(QOR_GetErrorCode(), QOR_NO_DEVICE_FOUND);
}

}  // namespace
}  // namespace reliability
