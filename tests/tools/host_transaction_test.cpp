// qor_host running whole transactions against a terminal played by the test
// over loopback: what reaches the terminal, what the tool prints, and its exit
// status for each outcome. Runs in a network namespace of its own (the
// terminal's ports are fixed).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_terminal.h"
#include "host_run.h"
#include "signing.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tools_test::FakeTerminal;
using tools_test::run_host;
using tools_test::RunOptions;

const std::string kKey = "demo-key";
const std::string kBody = R"({"result":"approved","amount":1250})";

std::string signed_frame(const std::string& text) { return qor_test::sign(text, kKey); }

// Returns the arguments without the program, which run_host puts in front. Tests may append
// further options, as the log test does with --log-dir.
std::vector<std::string> ip_transaction(const std::string& request, const std::string& timeout_ms) {
    return {"ip", "--address", "127.0.0.1", "--key", kKey, "--request", request, "--timeout", timeout_ms};
}

// One reply of the terminal and the outcome it must lead to. The name becomes part of the test's
// name, so it has to be unique and free of blanks and punctuation.
struct ReplyCase {
    const char* name;
    std::string reply;  // empty: the terminal stays silent
    int exit_status;
    std::string out;
    const char* err;  // expected on standard error ("" for nothing at all)
};

class HostReply : public ::testing::TestWithParam<ReplyCase> {};

// run_host returns only when the tool has ended, so the terminal has to be ready before it starts.
// Each row runs with a 700 ms limit, which the NoReply row expects to read back in the message.
TEST_P(HostReply, PrintsTheOutcomeAndExitsWithItsStatus) {
    const ReplyCase& c = GetParam();
    const std::string request = R"({"type":"sale","amount":1250})";
    FakeTerminal terminal(c.reply);
    const auto result = run_host(ip_transaction(request, "700"));

    EXPECT_EQ(terminal.received(), signed_frame(request));
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.out, c.out);
    // An empty err asks for nothing at all on standard error. A substring check would accept any
    // output there, because every text contains the empty string.
    if (*c.err == '\0') {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_THAT(result.err, HasSubstr(c.err));
    }
    // Standard error is no terminal here: no progress line.
    EXPECT_THAT(result.err, Not(HasSubstr("s left")));
}

// An unsigned OK is printed as it came, with a newline added. A signed reply is printed without
// its signature and line end, so only kBody remains. Thirty-two zeros in place of the hash do not
// match and give status 1, while silence gives 3. Replies used twice check a second piece of the
// same error output, as each row holds one expected text.
INSTANTIATE_TEST_SUITE_P(Outcomes, HostReply,
                         ::testing::Values(ReplyCase{"PassThrough", "OK", 0, "OK\n", ""},
                                           ReplyCase{"SignedReply", signed_frame(kBody) + "\r\n", 0, kBody + "\n", ""},
                                           ReplyCase{"WrongHash", "@" + std::string(32, '0') + kBody, 1, "",
                                                     "error 8: Invalid hash."},
                                           ReplyCase{"WrongHashSaysKeysMayDiffer", "@" + std::string(32, '0') + kBody,
                                                     1, "", "keys may differ"},
                                           ReplyCase{"NoReply", "", 3, "", "qor_host: no reply within 700 ms"},
                                           ReplyCase{"NoReplySaysWhereTheReplyComes", "", 3, "",
                                                     "the reply comes to this machine's port 9005"}),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The time measured is that of the whole process, start-up included. 550 leaves 50 ms of slack
// below the 600 ms asked for, and 30000 only catches a run that hangs.
TEST(HostTransaction, TimeOutIsWaitedFor) {
    FakeTerminal silent("");
    const auto result = run_host(ip_transaction("{}", "600"));
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_GE(result.elapsed.count(), 550);
    EXPECT_LT(result.elapsed.count(), 30000);
}

// The request's bytes reach the terminal unchanged, however it is given:
// UTF-8 stays UTF-8 (é is C3 A9, € is E2 82 AC), Latin-1 bytes stay single.
TEST(HostTransaction, RequestBytesArriveUnchangedFromEverySource) {
    // The lone E9 makes the text as a whole invalid UTF-8, so decoding it and encoding it again on
    // the way would not give the same bytes.
    const std::string request = "{\"item\":\"caf\xC3\xA9\",\"price\":\"3 \xE2\x82\xAC\",\"latin1\":\"\xE9\"}";
    qor_test::TempDir directory{"qor-host-test-"};
    const fs::path file = directory.path / "request.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the tool opens it. The newline added here is not in the expected frame: the tool has
    // to drop it.
    std::ofstream(file, std::ios::binary) << request << "\n";

    const struct {
        const char* name;
        std::vector<std::string> source;
        std::string stdin_text;
    } sources[] = {
        {"argument", {"--request", request}, ""},
        {"file", {"--request-file", file.string()}, ""},
        {"standard input", {"--request-file", "-"}, request + "\n"},
    };
    for (const auto& source : sources) {
        FakeTerminal terminal("OK");
        // Built by hand because ip_transaction always adds --request, and the tool refuses a
        // request given twice.
        std::vector<std::string> arguments = {"ip", "--address", "127.0.0.1", "--key", kKey, "--timeout", "20000"};
        arguments.insert(arguments.end(), source.source.begin(), source.source.end());
        RunOptions options;
        options.stdin_text = source.stdin_text;
        const auto result = run_host(arguments, options);
        EXPECT_EQ(result.exit_status, 0) << source.name << ": " << result.err;
        EXPECT_EQ(terminal.received(), signed_frame(request)) << source.name;
    }
}

TEST(HostTransaction, TransportFailuresExitWithOneAndTheLibrarysError) {
    // No terminal listens in this namespace. Beside the library's fixed
    // message the tool shows the cause the library logged, the address and
    // port concerned, and what to try.
    const struct {
        const char* address;
        const char* err;
        std::vector<std::string> explained;
    } cases[] = {
        {"127.0.0.1",
         "error 4: Connection error. Target device cannot be reached.",
         {"qor_host: the library logged: connect(): Connection refused\n", "the terminal at 127.0.0.1 port 9002",
          "try: "}},
        {"not-an-address",
         "error 7: Invalid IP address: not-an-address",
         {"\"not-an-address\"", "four decimal fields", "eight groups"}},
        {" 127.0.0.1",
         "error 7: Invalid IP address:  127.0.0.1",
         {"the address given was \" 127.0.0.1\"", "no blanks"}},
    };
    for (const auto& c : cases) {
        // No --timeout is passed, so the option may be left out. The address goes in as it stands,
        // leading blank included, and the messages must quote it that way.
        const auto result = run_host({"ip", "--address", c.address, "--key", kKey, "--request", "{}"});
        EXPECT_EQ(result.exit_status, 1) << c.address;
        EXPECT_THAT(result.err, HasSubstr(c.err));
        for (const std::string& part : c.explained) EXPECT_THAT(result.err, HasSubstr(part)) << c.address;
        EXPECT_EQ(result.out, "");
    }
}

// With --log-dir the causes come from the lines this run logged, not from
// what earlier runs left in the directory.
TEST(HostTransaction, CausesAreThoseOfThisRunOnly) {
    qor_test::TempDir directory{"qor-host-test-"};
    const std::vector<std::string> arguments = {
        "ip", "--address", "127.0.0.1", "--key", kKey, "--request", "{}", "--log-dir", directory.path.string()};
    const auto first = run_host(arguments);
    const auto second = run_host(arguments);
    for (const auto& result : {first, second}) {
        EXPECT_EQ(result.exit_status, 1) << result.err;
        const std::string cause = "the library logged: connect(): Connection refused";
        const auto at = result.err.find(cause);
        ASSERT_NE(at, std::string::npos) << result.err;
        // Searching on from one past the first match must find nothing. Both runs share one
        // directory, so a cause taken over from the first run's log would show up here as a second
        // match in the second run.
        EXPECT_EQ(result.err.find(cause, at + 1), std::string::npos) << result.err;
    }
}

TEST(HostTransaction, RefusedCallsExitWithFive) {
    qor_test::TempDir directory{"qor-host-test-"};
    const fs::path not_a_directory = directory.path / "file";
    std::ofstream(not_a_directory) << "x";
    const auto bad_log = run_host(
        {"ip", "--address", "127.0.0.1", "--key", kKey, "--request", "{}", "--log-dir", not_a_directory.string()});
    EXPECT_EQ(bad_log.exit_status, 5);
    EXPECT_THAT(bad_log.err, HasSubstr("error -10002: Invalid log directory path"));
    EXPECT_THAT(bad_log.err, HasSubstr("the log directory \"" + not_a_directory.string() + "\" was refused"));

    // An empty key, like an empty request, reaches the library, which refuses it.
    const auto empty_key = run_host({"ip", "--address", "127.0.0.1", "--key", "", "--request", "{}"});
    EXPECT_EQ(empty_key.exit_status, 5) << empty_key.err;
    EXPECT_THAT(empty_key.err, HasSubstr("error -10001: Key must be a valid value"));

    const auto empty_request = run_host({"ip", "--address", "127.0.0.1", "--key", kKey, "--request", ""});
    EXPECT_EQ(empty_request.exit_status, 5);
    EXPECT_THAT(empty_request.err, HasSubstr("error -10001: The data or timeout has invalid value"));
}

TEST(HostTransaction, WritesTheLibrarysLogIntoTheLogDirectory) {
    qor_test::TempDir directory{"qor-host-test-"};
    // Neither level of this path is created by the test, so the run itself has to make both.
    const fs::path logs = directory.path / "logs" / "till";
    const std::string request = R"({"type":"sale","amount":7})";
    FakeTerminal terminal("OK");
    std::vector<std::string> arguments = ip_transaction(request, "20000");
    arguments.insert(arguments.end(), {"--log-dir", logs.string()});
    const auto result = run_host(arguments);
    // The directory iterator below throws if the directory is missing, so a failed run stops here
    // with its error text.
    ASSERT_EQ(result.exit_status, 0) << result.err;

    std::string all_lines;
    for (const auto& entry : fs::directory_iterator(logs)) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::StartsWith("QOR-POS-LOG-"));
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        all_lines += text.str();
    }
    EXPECT_THAT(all_lines, HasSubstr("Write data: " + signed_frame(request)));
}

TEST(HostTransaction, CtrlCCancelsTheWaitAndExitsCleanly) {
    FakeTerminal silent("");
    RunOptions options;
    // Once the library listens for the reply, the request is out.
    options.while_running = [](int pid) {
        // Port 9005 is where the reply arrives. Returning false makes run_program ask again in its
        // next round; true ends the asking, so SIGINT is sent once.
        if (!tools_test::is_listening(9005)) return false;
        kill(pid, SIGINT);
        return true;
    };
    // The limit of 60000 ms lies well beyond the 30000 checked below, so a run that waited it out
    // would fail. run_program also reports 130, which is 128 plus 2, for a program killed by
    // SIGINT; the cancelled message shows that the tool handled the signal itself.
    const auto result = run_host(ip_transaction("{}", "60000"), options);
    EXPECT_EQ(result.exit_status, 130) << result.err;
    EXPECT_THAT(result.err, HasSubstr("qor_host: cancelled"));
    EXPECT_EQ(result.out, "");
    EXPECT_LT(result.elapsed.count(), 30000);
}

TEST(HostTransaction, ShowsSecondsLeftWhenStandardErrorIsATerminal) {
    FakeTerminal silent("");
    RunOptions options;
    options.stderr_on_terminal = true;
    // With 2500 ms to wait the line must show 3 s at some point, so the remaining time is rounded
    // up to whole seconds.
    const auto result = run_host(ip_transaction("{}", "2500"), options);
    EXPECT_EQ(result.exit_status, 3) << result.err;
    EXPECT_THAT(result.err, HasSubstr("waiting for the terminal's reply: 3 s left"));
    EXPECT_THAT(result.err, HasSubstr("no reply within 2500 ms"));
}

}  // namespace
