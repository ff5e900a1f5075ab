// A request that names a reference takes only a reply that contains it: a
// signed reply without it is another request's late answer, logged and
// handed on, and the wait takes the terminal's next connection. Status
// replies and failed checks end the wait as they always do. Driven at the
// connector over real loopback sockets.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ip_connector_fixture.h"

namespace ip_test {
namespace {

constexpr std::uint16_t REPLY_PORT = 9005;
const std::string VALID = "Late reply (signature valid), not delivered: ";
const std::string REFERENCE = "till-0042";
const std::string OWN = "{\"status\":\"APPROVED\",\"ref\":\"till-0042\"}";
const std::string OTHER = "{\"status\":\"APPROVED\",\"ref\":\"till-0041\"}";
const std::string OTHER_TOO = "{\"status\":\"DECLINED\",\"ref\":\"till-0040\"}";

SimulatorThread silent_terminal() { return SimulatorThread(simulator_options("127.0.0.1", KEY, qor_sim::Mode::never)); }

class ReplyReferenceTest : public IpConnectorTest {
protected:
    // A new connector; a send with `reference` named (none when empty), and
    // its wait on a thread of its own (`waiter`).
    void start(const std::string& reference, int timeout_ms) {
        make_connector("127.0.0.1");
        connector->reference_next_request(reference);
        connector->send_transaction("{\"ref\":\"" + REFERENCE + "\"}", timeout_ms);
        waiter = wait_in_background();
    }

    // A failed assertion leaves the wait to end by its time-out.
    void TearDown() override {
        if (waiter.joinable()) waiter.join();
        IpConnectorTest::TearDown();
    }

    // The late answers of the current case only, from the current connector.
    LineRecorder& late_afresh() {
        case_late.push_back(std::make_unique<LineRecorder>());
        LineRecorder* recorder = case_late.back().get();
        connector->set_late_reply_callback([recorder](std::string answer) { recorder->add(std::move(answer)); });
        return *recorder;
    }

    std::vector<std::unique_ptr<LineRecorder>> case_late;  // outlive the connectors, reset in TearDown
    std::thread waiter;
};

// Each reply on a connection of its own, the next one only once the library
// has set the last one aside.
TEST_F(ReplyReferenceTest, OnlyAReplyWithTheReferenceEndsTheWait) {
    const struct {
        const char* name;
        std::string reference;
        std::vector<std::string> sent;
        std::vector<std::string> received;
        std::vector<std::pair<int, std::string>> errors;
        std::vector<std::string> set_aside;  // the bodies handed on as late answers, in order
    } cases[] = {
        {"its own reply at once", REFERENCE, {sign(OWN, KEY)}, {OWN}, {}, {}},
        {"another's, then its own", REFERENCE, {sign(OTHER, KEY), sign(OWN, KEY)}, {OWN}, {}, {OTHER}},
        {"two others', then its own",
         REFERENCE,
         {sign(OTHER, KEY), sign(OTHER_TOO, KEY), sign(OWN, KEY)},
         {OWN},
         {},
         {OTHER, OTHER_TOO}},
        {"another's, then a status reply",
         REFERENCE,
         {sign(OTHER, KEY), "TTM:CONNECTED"},
         {"TTM:CONNECTED"},
         {},
         {OTHER}},
        {"another's, then a failed check",
         REFERENCE,
         {sign(OTHER, KEY), sign(OWN, "other key")},
         {},
         {{8, "Invalid hash."}},
         {OTHER}},
        {"a failed check without it", REFERENCE, {sign(OTHER, "other key")}, {}, {{8, "Invalid hash."}}, {}},
        {"a status reply", REFERENCE, {"OK"}, {"OK"}, {}, {}},
        {"no reference named: another's is the reply", "", {sign(OTHER, KEY)}, {OTHER}, {}, {}},
    };
    auto terminal = silent_terminal();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        outcomes.received.clear();
        outcomes.errors.clear();
        start(entry.reference, 5000);
        LineRecorder& log = log_afresh();
        LineRecorder& late = late_afresh();
        for (std::size_t i = 0; i < entry.sent.size(); ++i) {
            ASSERT_TRUE(reply_as_terminal(entry.sent[i]));
            if (i < entry.set_aside.size()) {
                ASSERT_TRUE(late.wait_for(entry.set_aside[i], 5s));
            }
        }
        waiter.join();

        EXPECT_EQ(outcomes.received_texts(), entry.received);
        EXPECT_EQ(outcomes.error_list(), entry.errors);
        EXPECT_EQ(outcomes.timeout_count(), 0);
        EXPECT_EQ(late.all(), entry.set_aside);
        std::vector<std::string> set_aside_lines;
        for (std::size_t i = 0; i < entry.set_aside.size(); ++i) set_aside_lines.push_back(entry.sent[i]);
        EXPECT_EQ(log.starting_with(VALID), set_aside_lines);
        EXPECT_EQ(log.starting_with("Received data: "), entry.sent);
        connector.reset();
    }
}

// Another request's answer on a connection the terminal keeps open ends at
// the quiet limit and is closed by the library; the wait then reads the
// next connection.
TEST_F(ReplyReferenceTest, AnotherRequestsAnswerKeptOpenIsClosedAndTheWaitGoesOn) {
    auto terminal = silent_terminal();
    start(REFERENCE, 5000);
    const int other = connect_from("127.0.0.1", "127.0.0.1", REPLY_PORT, 5s);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_text(other, sign(OTHER, KEY)));
    EXPECT_TRUE(wait_for_peer_close(other, 5s));
    close(other);
    EXPECT_EQ(late_answers.all(), std::vector<std::string>{OTHER});
    ASSERT_TRUE(reply_as_terminal(sign(OWN, KEY)));
    waiter.join();
    EXPECT_EQ(outcomes.received_texts(), std::vector<std::string>{OWN});
    EXPECT_TRUE(outcomes.error_list().empty());
    EXPECT_EQ(outcomes.timeout_count(), 0);
}

// Another request's answer does not stretch the time-out, which counts from
// the start of the wait; a cancel or a release while the wait looks for the
// next connection ends it with no report.
TEST_F(ReplyReferenceTest, AfterAnotherRequestsAnswerTheTimeOutACancelAndReleaseStillEndTheWait) {
    auto terminal = silent_terminal();
    for (const std::string ending : {"time-out", "cancel", "release"}) {
        SCOPED_TRACE(ending);
        const bool cancel = ending != "time-out";
        outcomes.timeouts = 0;
        const auto started = Clock::now();
        start(REFERENCE, 1500);
        LineRecorder& late = late_afresh();
        ASSERT_TRUE(reply_as_terminal(sign(OTHER, KEY)));
        ASSERT_TRUE(late.wait_for(OTHER, 5s));
        const auto set_aside = Clock::now();
        if (ending == "cancel") connector->cancel_waiting_pos_terminal();
        if (ending == "release") connector->release();
        waiter.join();
        const auto ended = Clock::now();

        if (cancel) {
            EXPECT_LT(ms(ended - set_aside), 1000);
            EXPECT_EQ(outcomes.timeout_count(), 0);
        } else {
            EXPECT_GE(ms(ended - started), 1500);
            EXPECT_LT(ms(ended - started), 2800);
            EXPECT_EQ(outcomes.timeout_count(), 1);
        }
        EXPECT_TRUE(outcomes.received_texts().empty());
        EXPECT_TRUE(outcomes.error_list().empty());
        EXPECT_EQ(late.all(), std::vector<std::string>{OTHER});
        EXPECT_FALSE(qor::PosIpAddressConnector::is_job_still_running());
        connector.reset();
    }
}

}  // namespace
}  // namespace ip_test
