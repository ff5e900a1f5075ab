// A reply reference named for a request: verified answers that lack it are
// handed over as late ones and the read takes the next reply, until the
// request's own, a status reply, a failed check or the time-out.
#include <termios.h>

#include <string>
#include <utility>
#include <vector>

#include "usb_connector_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::TerminalStandIn;
using usb_test::UsbConnectorTest;
using Clock = std::chrono::steady_clock;

constexpr const char* kReference = "REF-0042";
const std::string kOwn = R"({"result":"approved","reference":"REF-0042"})";
const std::string kLate = R"({"result":"approved","reference":"REF-0041"})";
const std::string kOlder = R"({"result":"declined","reference":"REF-0040"})";

// What the terminal writes after the request: each burst after its pause.
// Bursts more than a read window apart are separate replies on the line.
constexpr auto kApart = 1000ms;
struct Burst {
    std::chrono::milliseconds pause;
    std::string bytes;
};

// Everything but the log lines.
std::vector<std::string> callable_calls(const usb_test::Reports& reports) {
    std::vector<std::string> calls;
    for (const std::string& entry : reports.all())
        if (entry.compare(0, 5, "log: ") != 0) calls.push_back(entry);
    return calls;
}

// The log line of a late answer: its text whole up to 4 KiB, else the first
// 4 KiB and its length.
std::string late_line(const std::string& frame) {
    const std::string text =
        frame.size() <= 4096 ? frame : frame.substr(0, 4096) + " ... (" + std::to_string(frame.size()) + " bytes)";
    return "log: Late reply (signature valid), not delivered: " + text;
}

TEST_F(UsbConnectorTest, AnswersLackingTheNamedReferenceAreHandedOverAndTheReadGoesOn) {
    const std::string own = qor_test::sign(kOwn, kKey) + "\r\n";
    const std::string late = qor_test::sign(kLate, kKey) + "\r\n";
    const std::string older = qor_test::sign(kOlder, kKey);
    const std::string long_body = R"({"result":"approved","receipt":")" + std::string(5000, 'r') + "\"}";
    const std::string long_late = qor_test::sign(long_body, kKey);
    struct Case {
        const char* what;
        std::string reference;
        int timeout_ms;
        std::vector<Burst> bursts;
        std::vector<std::string> late_frames;  // logged as late answers, in order
        std::vector<std::string> calls;        // after "waiting"
    };
    const std::vector<Case> cases = {
        {"a late answer, then the request's own",
         kReference,
         3000,
         {{0ms, late}, {kApart, own}},
         {late},
         {"late: " + kLate, "received: " + kOwn}},
        {"two late answers, then a status reply",
         kReference,
         3000,
         {{0ms, late}, {kApart, older}, {kApart, "OK\r\n"}},
         {late, older},
         {"late: " + kLate, "late: " + kOlder, "received: OK"}},
        {"a late answer, then one that fails its check",
         kReference,
         3000,
         {{0ms, late}, {kApart, qor_test::sign(kOwn, "another key")}},
         {late},
         {"late: " + kLate, "error: 8 Invalid hash."}},
        {"a late answer and the own reply in one burst",
         kReference,
         3000,
         {{0ms, late + own}},
         {late},
         {"late: " + kLate, "received: " + kOwn}},
        {"a late answer of more than 4 KiB",
         kReference,
         3000,
         {{0ms, long_late}, {kApart, own}},
         {long_late},
         {"late: " + long_body, "received: " + kOwn}},
        {"late answers only: the time-out", kReference, 1500, {{0ms, late}}, {late}, {"late: " + kLate, "timeout"}},
        {"a late answer still coming at the time-out",
         kReference,
         400,
         {{100ms, late.substr(0, 20)}, {200ms, late.substr(20, 20)}, {200ms, late.substr(40)}},
         {late},
         {"late: " + kLate, "timeout"}},
        {"the request's own reply first", kReference, 3000, {{0ms, own}, {kApart, late}}, {}, {"received: " + kOwn}},
        // A terminal that answers twice: the copy the read takes after the
        // outcome is a late answer, not dropped.
        {"the own reply twice in one burst",
         kReference,
         3000,
         {{0ms, own + own}},
         {own},
         {"received: " + kOwn, "late: " + kOwn}},
        {"the own reply again inside its quiet window",
         kReference,
         3000,
         {{0ms, own}, {150ms, own}},
         {own},
         {"received: " + kOwn, "late: " + kOwn}},
        {"a status reply, then the own signed one",
         kReference,
         3000,
         {{0ms, "OK" + own}},
         {own},
         {"received: OK", "late: " + kOwn}},
        {"no reference named", "", 3000, {{0ms, late}, {kApart, own}}, {}, {"received: " + kLate}},
    };
    for (const Case& c : cases) {
        usb_test::Reports seen;
        connector = make_connector(seen);
        connector->reference_next_request(c.reference);
        terminal->play([bursts = c.bursts](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            for (const Burst& burst : bursts) {
                std::this_thread::sleep_for(burst.pause);
                t.send(burst.bytes);
            }
        });
        connector->send_transaction("sale", c.timeout_ms);
        const auto start = Clock::now();
        connector->read_response_with_thread();
        const auto took = Clock::now() - start;
        terminal->join();
        // What the terminal wrote after the read stays for nobody.
        tcflush(terminal->slave_descriptor(), TCIFLUSH);

        std::vector<std::string> calls{"waiting"};
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(callable_calls(seen), calls) << c.what;
        std::vector<std::string> late_lines;
        for (const std::string& frame : c.late_frames) late_lines.push_back(late_line(frame));
        std::vector<std::string> logged_late;
        for (const std::string& line : seen.starting_with("log: Late reply"))
            logged_late.push_back("log: Late reply" + line);
        EXPECT_EQ(logged_late, late_lines) << c.what;
        if (c.calls.back() == "timeout") {
            EXPECT_TRUE(seen.has("log: Operation timeout!")) << c.what;
            EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms)) << c.what;
        }
        expect_idle();
    }
}

// The reference holds for every later request until another one is named.
TEST_F(UsbConnectorTest, TheNamedReferenceHoldsUntilTheNextIsNamed) {
    const std::string late = qor_test::sign(kLate, kKey);
    connector->reference_next_request(kReference);
    for (int sale = 0; sale < 2; ++sale) {
        answer_with({late, qor_test::sign(kOwn, kKey)}, 0ms, kApart);
        transact("sale", 3000);
        terminal->join();
    }
    EXPECT_EQ(reports.starting_with("received: "), (std::vector<std::string>{kOwn, kOwn}));
    EXPECT_EQ(reports.starting_with("late: "), (std::vector<std::string>{kLate, kLate}));

    connector->reference_next_request("");
    answer_with({late});
    transact("sale", 3000);
    EXPECT_EQ(reports.starting_with("received: "), (std::vector<std::string>{kOwn, kOwn, kLate}));
}

}  // namespace
