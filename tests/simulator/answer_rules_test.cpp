// The simulator's rules for the answers a till meets late or in pieces: the
// command line of the late, pause and keep-open modes, the modes taken in
// turn, the till's reference echoed in the reply, and the record's line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request_members.h"
#include "request_record.h"
#include "simulator_messages.h"
#include "simulator_options.h"

namespace {

using qor_sim::Mode;

// Names a case in the trace. A space follows each argument, so an empty one shows as two spaces in
// a row.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += argument + " ";
    return text;
}

// A list is taken whole or refused whole: one unknown or empty name, as in "late,loud" or "late,",
// refuses it, and the message quotes the full value. An empty number is refused as well, which
// leaves nothing after "not" in its message.
TEST(SimulatorAnswerOptions, TimingOptionsAndModeListsAreTakenOrRefusedWithAReason) {
    const struct {
        std::vector<std::string> arguments;
        const char* error;  // nullptr: accepted
        // Compared only for accepted cases; refused ones leave it empty.
        std::vector<Mode> in_turn;
    } cases[] = {
        {{"--mode", "late"}, nullptr, {Mode::late}},
        {{"--mode", "keep-open"}, nullptr, {Mode::keep_open}},
        {{"--mode", "late,normal,pause"}, nullptr, {Mode::late, Mode::normal, Mode::pause}},
        {{"--mode", "late,"}, "unknown mode: late,", {}},
        {{"--mode", ",late"}, "unknown mode: ,late", {}},
        {{"--mode", "late,loud"}, "unknown mode: late,loud", {}},
        {{"--late-ms", "soon"}, "--late-ms needs a number of milliseconds, not soon", {}},
        {{"--pause-ms", "-1"}, "--pause-ms needs a number of milliseconds, not -1", {}},
        {{"--keep-open-ms", ""}, "--keep-open-ms needs a number of milliseconds, not ", {}},
        {{"--connect-retries", "many"}, "--connect-retries needs a number of tries, not many", {}},
        {{"--retry-gap-ms"}, "--retry-gap-ms needs a value", {}},
        {{"--record", ""}, "--record needs a file name", {}},
        // A serial line has no reply connection to try again or keep open.
        {{"--usb", "--mode", "late,keep-open", "--", "sh"}, "mode keep-open needs a reply connection", {}},
        {{"--usb", "--connect-retries", "3", "--", "sh"}, "--connect-retries is for IP mode", {}},
        {{"--usb", "--keep-open-ms", "3", "--", "sh"}, "--keep-open-ms is for IP mode", {}},
        {{"--usb", "--mode", "late,pause", "--late-ms", "10", "--pause-ms", "400", "--record", "r.jsonl", "--", "sh"},
         nullptr,
         {Mode::late, Mode::pause}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(joined(entry.arguments));
        // Fresh for each case, so that a mode or number parsed for one cannot carry over into the
        // next.
        qor_sim::Options options;
        bool help = false;
        std::string error;
        const bool accepted = qor_sim::parse_arguments(entry.arguments, options, help, error);
        if (entry.error != nullptr) {
            EXPECT_FALSE(accepted);
            // Looks for the reason anywhere in the message, so the parser may add text around it.
            EXPECT_NE(error.find(entry.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(accepted) << error;
        EXPECT_EQ(qor_sim::modes_in_turn(options), entry.in_turn);
    }

    qor_sim::Options options;
    bool help = false;
    std::string error;
    // Zero is a valid value for the retries and for the keep-open time, while -1 was refused for a
    // time above. No --mode is given, so the arguments are also accepted without one.
    ASSERT_TRUE(qor_sim::parse_arguments({"--late-ms", "4000", "--connect-retries", "0", "--retry-gap-ms", "75",
                                          "--pause-ms", "3500", "--keep-open-ms", "0", "--record", "t.jsonl"},
                                         options, help, error))
        << error;
    EXPECT_EQ(options.late_ms, 4000);
    EXPECT_EQ(options.connect_retries, 0);
    EXPECT_EQ(options.retry_gap_ms, 75);
    EXPECT_EQ(options.pause_ms, 3500);
    EXPECT_EQ(options.keep_open_ms, 0);
    EXPECT_EQ(options.record_path, "t.jsonl");
}

TEST(SimulatorAnswerOptions, ModesInTurnGoRoundTheListFromTheFirstRequest) {
    qor_sim::Options options;
    bool help = false;
    std::string error;
    ASSERT_TRUE(qor_sim::parse_arguments({"--mode", "late,normal,never"}, options, help, error));
    const std::vector<Mode> expected = {Mode::late, Mode::normal, Mode::never, Mode::late, Mode::normal};
    // Requests count from 1. With three modes, request 3 gets never, request 4 starts again with
    // late and request 5 gets normal.
    for (std::size_t number = 1; number <= expected.size(); ++number) {
        EXPECT_EQ(qor_sim::mode_for(options, number), expected[number - 1]) << number;
    }
    // The names come back in the form --mode takes: commas and no spaces.
    EXPECT_EQ(qor_sim::mode_names(options), "late,normal,never");
    // A later --mode replaces the list.
    ASSERT_TRUE(qor_sim::parse_arguments({"--mode", "late,normal", "--mode", "pause"}, options, help, error));
    // Request 2 tells the lists apart: it would get normal if "late,normal" were still in force or
    // if pause had only been added to its end. The options are reused from above, so the list
    // parsed there must be gone too.
    EXPECT_EQ(qor_sim::mode_for(options, 2), Mode::pause);

    const std::string usage = qor_sim::usage_text("qor-terminal-simulator");
    for (const char* text : {"late", "pause", "keep-open", "twice", "--late-ms", "--connect-retries", "--retry-gap-ms",
                             "--pause-ms", "--keep-open-ms", "--record FILE", "MODE[,MODE...]", "\"reference\""}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text;
    }
    for (const char* name : {"late", "pause", "keep-open", "twice"}) {
        // Left unset until parse_mode fills it, so the ASSERT has to stop the test before
        // mode_name reads it.
        Mode mode;
        ASSERT_TRUE(qor_sim::parse_mode(name, mode));
        EXPECT_STREQ(qor_sim::mode_name(mode), name);
    }
}

// The reply carries the till's reference exactly as the till wrote it, so a
// till that looks for its own text finds it; the request member stays last.
TEST(SimulatorReference, TheRequestsReferenceIsEchoedAsWrittenInTheSignedReply) {
    // Each pair gives a request and the exact text expected in the reply. Spaces around the name
    // and the colon are dropped, but escapes inside the value stay as written. Of two references
    // the first counts, and an empty text is still echoed.
    const struct {
        const char* request;
        const char* member;  // nullptr: no reference member in the reply
    } cases[] = {
        {R"({"amount":5,"reference":"SALE-0042"})", R"("reference":"SALE-0042")"},
        {R"({ "reference" : "till 3 \"A\" \\ é" , "amount":5})", R"("reference":"till 3 \"A\" \\ é")"},
        {R"({"reference":"first","reference":"second"})", R"("reference":"first")"},
        {R"({"reference":""})", R"("reference":"")"},
        {R"({"reference":42})", nullptr},               // not a text
        {R"({"inner":{"reference":"X-1"}})", nullptr},  // not the request's own
        {R"([{"reference":"X-1"}])", nullptr},          // not an object
        {R"({"reference":"X-1")", nullptr},             // not closed
        {R"({"amount":5})", nullptr},
    };
    qor_sim::Options options;
    options.key = "k";
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.request);
        const qor_sim::CheckedRequest request{entry.request, true};
        // The reference must not depend on how or when the reply is delivered, so each of these
        // modes has to carry it.
        for (const Mode mode : {Mode::normal, Mode::late, Mode::pause, Mode::keep_open, Mode::twice, Mode::chunked}) {
            SCOPED_TRACE(qor_sim::mode_name(mode));
            const std::string reply = qor_sim::reply_for(mode, request, options);
            // Drops the 33 characters that come before the body. Signing the rest again with the
            // same key must give the whole reply, which proves both the cut and that the reference
            // is part of the signed text.
            const std::string body = reply.substr(33);
            EXPECT_EQ(reply, qor_sim::sign(body, "k"));
            // The leading comma makes this match only a member that follows another one.
            const std::size_t at = body.find(R"(,"reference":)");
            if (entry.member == nullptr) {
                EXPECT_EQ(at, std::string::npos) << body;
                continue;
            }
            // at + 1 steps over the comma, and the compare covers exactly the expected member. If
            // the member is missing, at is npos and at + 1 wraps to 0, so the compare starts at
            // the front of the body and does not throw.
            EXPECT_EQ(body.compare(at + 1, std::string(entry.member).size(), entry.member), 0) << body;
            // Before the echoed request, which stays the last member but padding.
            EXPECT_LT(at, body.find(R"(,"request":)"));
        }
    }
    std::string reference;
    EXPECT_TRUE(qor_sim::find_reference(R"({"reference":"S-1"})", reference));
    // The value keeps its quotes and escapes, so it can go into a reply as it stands, without
    // being quoted again.
    EXPECT_EQ(reference, "\"S-1\"");
}

TEST(SimulatorRecordLine, NamesWhatHappenedAndLeavesOutWhatDidNot) {
    qor_sim::Exchange exchange;
    exchange.number = 7;
    exchange.peer = "127.0.0.1";
    exchange.request = "{\"reference\":\"S-7\"}";
    exchange.signature_valid = true;
    // Already holds its quotes, as find_reference returns it, and so appears in the line as "S-7"
    // and not quoted twice.
    exchange.reference = "\"S-7\"";
    exchange.mode = Mode::keep_open;
    exchange.status = "APPROVED";
    // Holds a real line break. The expected text has it as a backslash and an n, which keeps the
    // record on one line.
    exchange.reply = "@X{\"a\":\"\n\"}";
    exchange.attempts = 2;
    exchange.outcome = qor_sim::outcome::REPLIED;
    exchange.closed_by = "till";
    exchange.received_ms = 1000;
    exchange.connected_ms = 1500;
    exchange.replied_ms = 1501;
    exchange.closed_ms = 1900;
    exchange.again_outcome = qor_sim::outcome::REFUSED;
    // The whole line is compared, so the order of the members counts as well as their values.
    // Times are written as the numbers they were set to, and late is false because the mode is
    // keep-open.
    EXPECT_EQ(qor_sim::record_line(exchange),
              R"({"n":7,"received_ms":1000,"peer":"127.0.0.1","mode":"keep-open",)"
              R"("request":"{\"reference\":\"S-7\"}","signature":"valid","reference":"S-7","status":"APPROVED",)"
              R"("late":false,"attempts":2,"connected_ms":1500,"replied_ms":1501,"closed_ms":1900,)"
              R"("closed_by":"till","outcome":"replied","again_outcome":"refused","reply":"@X{\"a\":\"\n\"}"})");

    // An exchange that never got a connection. Its status, reference, reply, closing side and
    // later times were not set and are left out, while the empty peer is still written. The
    // signature reads invalid because signature_valid was not set, and late is true from the mode.
    qor_sim::Exchange refused;
    refused.number = 1;
    refused.mode = Mode::late;
    refused.request = "x";
    refused.attempts = 21;
    refused.outcome = qor_sim::outcome::REFUSED;
    refused.received_ms = 5;
    EXPECT_EQ(qor_sim::record_line(refused),
              R"({"n":1,"received_ms":5,"peer":"","mode":"late","request":"x","signature":"invalid",)"
              R"("late":true,"attempts":21,"outcome":"refused"})");
}

}  // namespace
