// The terminal simulator's own rules: its command line, its check of a
// request's signature, its decision on an amount and the replies it builds
// (signed as the library checks them). Its network behaviour is exercised by
// the transaction tests, its serial line by tests/simulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amount_rule.h"
#include "listen_addresses.h"
#include "simulator_messages.h"
#include "simulator_options.h"

namespace {

// The command line as one text, for the trace of a failing case.
std::string joined(const std::vector<std::string>& arguments) {
    // Each argument is followed by a space, the last one too; the text is only for reading, so
    // this does no harm.
    std::string text;
    for (const auto& argument : arguments) text += argument + " ";
    return text;
}

// Parses the command line and checks that it is accepted or refused (with a
// reason) as expected; true when it was accepted and the options can be read.
bool parsed_as_expected(const std::vector<std::string>& arguments, bool ok, qor_sim::Options& options, bool& help) {
    // Filled by the parser on refusal. It is printed when a line expected to pass is refused,
    // which shows the reason in the test output.
    std::string error;
    const bool accepted = qor_sim::parse_arguments(arguments, options, help, error);
    EXPECT_EQ(accepted, ok) << error;
    if (!accepted) {
        EXPECT_FALSE(error.empty());
    }
    // A line that was accepted against expectation also gives false. The caller then skips its
    // option checks, whose expected values for such a case are mere placeholders.
    return accepted && ok;
}

// The empty command line pins the defaults, and the other accepted lines show that an option not
// given keeps its default. Asking for help counts as accepted, with the help flag set. The refused
// lines cover an unknown mode, a negative number, a number with text behind it, an option without
// its value and an unknown option.
TEST(SimulatorOptions, CommandLinesAreParsedOrRefused) {
    const struct {
        std::vector<std::string> arguments;
        bool ok;
        bool help;
        std::string listen;
        std::string key;
        qor_sim::Mode mode;
        int delay_ms;
        bool once;
    } cases[] = {
        {{}, true, false, "127.0.0.1", "demo-key", qor_sim::Mode::normal, 0, false},
        {{"--listen", "0:0:0:0:0:0:0:1", "--key", "k", "--mode", "chunked", "--delay-ms", "250", "--once"},
         true,
         false,
         "0:0:0:0:0:0:0:1",
         "k",
         qor_sim::Mode::chunked,
         250,
         true},
        {{"--mode", "close-without-data"},
         true,
         false,
         "127.0.0.1",
         "demo-key",
         qor_sim::Mode::close_without_data,
         0,
         false},
        {{"--mode", "ttm-connected"}, true, false, "127.0.0.1", "demo-key", qor_sim::Mode::ttm_connected, 0, false},
        {{"--help"}, true, true, "127.0.0.1", "demo-key", qor_sim::Mode::normal, 0, false},
        {{"--mode", "loud"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--delay-ms", "-5"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--delay-ms", "12x"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--key"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--port", "1"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(joined(entry.arguments));
        // Fresh options for every case, so that no value set by one command line is carried into
        // the next.
        qor_sim::Options options;
        bool help = false;
        // The failure, if there was one, is already recorded; the remaining cases still run.
        if (!parsed_as_expected(entry.arguments, entry.ok, options, help)) continue;
        EXPECT_EQ(help, entry.help);
        EXPECT_EQ(options.listen_address, entry.listen);
        EXPECT_EQ(options.key, entry.key);
        EXPECT_EQ(options.mode, entry.mode);
        EXPECT_EQ(options.delay_ms, entry.delay_ms);
        EXPECT_EQ(options.once, entry.once);
    }
}

// Parsing a name and naming the result must be inverse to each other. A new mode has to be added
// to this list by hand, as nothing here enumerates the modes.
TEST(SimulatorOptions, EveryModeNameRoundTripsAndIsInTheHelp) {
    const std::string usage = qor_sim::usage_text("qor-terminal-simulator");
    for (const char* name : {"normal", "wrong-signature", "chunked", "ok", "ttm-connected", "xml", "close-without-data",
                             "silent", "never"}) {
        qor_sim::Mode mode;
        // An assertion that ends the test, because the mode has no initial value and must not be
        // read when parsing failed.
        ASSERT_TRUE(qor_sim::parse_mode(name, mode)) << name;
        EXPECT_STREQ(qor_sim::mode_name(mode), name);
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

TEST(SimulatorMessages, RequestSignatureIsCheckedWithTheKey) {
    const std::string request = "{\"amount\":1}";
    // MD5 of the request followed by the key, as the library signs it.
    EXPECT_EQ(qor_sim::checksum("abc", ""), "900150983CD24FB0D6963F7D28E17F72");
    // A signed frame is "@", 32 hexadecimal digits and then the request. The frame of 32 zeros has
    // the right shape but a wrong checksum, so it shows that the digits are compared and not just
    // their presence. The unsigned and the empty frame must not be cut as if they had a signature.
    const struct {
        std::string frame;
        bool valid;
        std::string request;
    } cases[] = {
        {qor_sim::sign(request, "k"), true, request},
        {qor_sim::sign(request, "other"), false, request},
        {"@" + std::string(32, '0') + request, false, request},
        {request, false, request},  // unsigned
        {"", false, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.frame);
        const auto checked = qor_sim::check_request(entry.frame, "k");
        EXPECT_EQ(checked.signature_valid, entry.valid);
        // The request is checked for invalid frames too: the signature is removed where there is
        // one, and an unsigned frame comes back whole, so a rejection can still echo what was
        // received.
        EXPECT_EQ(checked.request, entry.request);
    }
}

TEST(SimulatorMessages, RepliesAreSignedOverTheirBodyAndEchoTheRequest) {
    qor_sim::Options options;
    options.key = "k";
    // The request contains quotes and backslashes, so the echo is only right when it has been
    // escaped once more as a JSON string.
    const qor_sim::CheckedRequest request{"{\"note\":\"a \\\"b\\\"\"}", true};
    // 33 is the length of the signature in front of the body: "@" and 32 hexadecimal digits.
    const std::string body_of_normal = qor_sim::reply_for(qor_sim::Mode::normal, request, options).substr(33);
    EXPECT_EQ(body_of_normal.front(), '{');
    EXPECT_EQ(body_of_normal.back(), '}');
    EXPECT_NE(body_of_normal.find("\"request\":" + qor_sim::json_string(request.request)), std::string::npos);

    // These three modes share the signed shape. The wrong-signature reply must differ from the
    // others in that its checksum does not fit its own body.
    for (const auto mode : {qor_sim::Mode::normal, qor_sim::Mode::chunked, qor_sim::Mode::wrong_signature}) {
        SCOPED_TRACE(qor_sim::mode_name(mode));
        const std::string reply = qor_sim::reply_for(mode, request, options);
        // Must hold before the cut at 33, since substr throws when the start lies beyond the end;
        // being strictly greater, it also demands a body that is not empty.
        ASSERT_GT(reply.size(), 33u);
        const std::string body = reply.substr(33);
        // The checksum is computed again from the body actually received, so the check does not
        // depend on what the body says.
        const bool matches = reply.substr(0, 33) == "@" + qor_sim::checksum(body, options.key);
        EXPECT_EQ(matches, mode != qor_sim::Mode::wrong_signature);
        // The size compared is that of the whole reply, signature included.
        if (mode == qor_sim::Mode::chunked) {
            EXPECT_GE(reply.size(), options.long_reply_size);
        }
    }
    // These replies are bare texts with no signature in front, unlike those in the loop above.
    EXPECT_EQ(qor_sim::reply_for(qor_sim::Mode::ok, request, options), "OK");
    EXPECT_EQ(qor_sim::reply_for(qor_sim::Mode::ttm_connected, request, options), "TTM:CONNECTED");
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(qor_sim::reply_for(qor_sim::Mode::xml, request, options).rfind("<?xml", 0), 0u);
    // Three modes with no reply text at all; what sets them apart is not visible in this
    // function's result.
    for (const auto mode : {qor_sim::Mode::close_without_data, qor_sim::Mode::silent, qor_sim::Mode::never}) {
        EXPECT_EQ(qor_sim::reply_for(mode, request, options), "");
    }
}

TEST(SimulatorOptions, UsbModeTakesTheHostCommandAfterTheDashes) {
    // The accepted lines show where the split falls. In the first one "--mode x" stands after the
    // dashes: read as a simulator option it would be refused, as x is no mode name. The refused
    // lines have no command, or a command without --usb, or a setting that does not suit a serial
    // line.
    const struct {
        std::vector<std::string> arguments;
        bool ok;
        std::vector<std::string> command;
    } cases[] = {
        // Options after "--" belong to the host command, not the simulator.
        {{"--usb", "--key", "k", "--", "qor_host", "usb", "--key", "k", "--mode", "x"},
         true,
         {"qor_host", "usb", "--key", "k", "--mode", "x"}},
        {{"--usb", "--mode", "never", "--quiet-ms", "200", "--", "sh"}, true, {"sh"}},
        {{"--usb"}, false, {}},
        {{"--usb", "--"}, false, {}},
        {{"--", "qor_host"}, false, {}},                         // a command needs --usb
        {{"--usb", "--mode", "silent", "--", "sh"}, false, {}},  // no reply connection on a serial line
        {{"--usb", "--mode", "close-without-data", "--", "sh"}, false, {}},
        {{"--usb", "--quiet-ms", "5", "--", "sh"}, false, {}},  // shorter than a byte burst
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(joined(entry.arguments));
        qor_sim::Options options;
        bool help = false;
        // Also guards the index used below: refused lines can have a single argument, while both
        // accepted ones have more than three.
        if (!parsed_as_expected(entry.arguments, entry.ok, options, help)) continue;
        EXPECT_TRUE(options.usb);
        EXPECT_EQ(options.host_command, entry.command);
        // Tells the two accepted lines apart by their third argument: "k" follows --key in the
        // first, so that key is expected; in the second it is "never", so the default key must
        // remain.
        EXPECT_EQ(options.key, entry.arguments[2] == "k" ? "k" : "demo-key");
    }
    qor_sim::Options options;
    bool help = false;
    std::string error;
    // Ends the test on refusal, as the values read below would then mean nothing.
    ASSERT_TRUE(qor_sim::parse_arguments({"--usb", "--quiet-ms", "200", "--modem-shim", "/x.so", "--", "sh"}, options,
                                         help, error));
    EXPECT_EQ(options.quiet_ms, 200);
    EXPECT_EQ(options.modem_shim, "/x.so");
}

// A refusal names what was wrong: an unknown option is called unknown
// (whether or not a word follows it), a host name is no address to listen
// on, and an option of the other mode is refused rather than ignored.
TEST(SimulatorOptions, RefusalsSayWhatIsWrong) {
    // The expected text need only occur somewhere in the message. For the address with a leading
    // space just the end is given, with its quotes, because those make the space visible to the
    // user.
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--bogus", "1"}, "unknown option: --bogus"},
        {{"stray"}, "unknown argument: stray"},
        {{"--key"}, "--key needs a value"},
        {{"--listen", "localhost"}, "--listen needs an IPv4 or IPv6 address (no host name), not 'localhost'"},
        {{"--listen", " 127.0.0.1"}, "not ' 127.0.0.1'"},
        {{"--usb", "--listen", "127.0.0.1", "--", "sh"}, "--listen is for IP mode"},
        {{"--usb", "--once", "--", "sh"}, "--once is for IP mode"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(joined(entry.arguments));
        qor_sim::Options options;
        bool help = false;
        // Declared inside the loop, so a message left from an earlier case cannot satisfy a later
        // one.
        std::string error;
        EXPECT_FALSE(qor_sim::parse_arguments(entry.arguments, options, help, error));
        EXPECT_NE(error.find(entry.error), std::string::npos) << error;
    }
}

// Every end point the simulator names has the form of its "listening on"
// line: the library's form of the address, IPv6 in brackets.
TEST(SimulatorListening, EndPointsAreWrittenAsTheListeningLine) {
    // The short and the full spelling of one IPv6 address must give the same text. The brackets
    // keep the colons of the address apart from the one before the port.
    EXPECT_EQ(qor_sim::endpoint_text("::1", 9005), "[0:0:0:0:0:0:0:1]:9005");
    EXPECT_EQ(qor_sim::endpoint_text("0:0:0:0:0:0:0:1", 9005), "[0:0:0:0:0:0:0:1]:9005");
    EXPECT_EQ(qor_sim::endpoint_text("127.0.0.1", 9005), "127.0.0.1:9005");
}

TEST(SimulatorOptions, HelpShowsBothModesWithExamplesAndTheReplyFormat) {
    const std::string usage = qor_sim::usage_text("qor-terminal-simulator");
    // Whole example command lines are searched for, so a changed option or key in the help makes
    // this fail. The check does not stop at the first missing text, so one run names all of them.
    for (const char* text : {"--usb", "--decline-above", "--quiet-ms", "--modem-shim",
                             "Examples:", "qor-terminal-simulator --usb --key demo-key -- qor_host usb --key demo-key",
                             "qor_host ip --address 127.0.0.1", "\"DECLINED\"", "\"APPROVED\"", "\"REJECTED\"", "125",
                             "127", "0:0:0:0:0:0:0:1", "--version"}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text;
    }
}

TEST(SimulatorListening, PrintsAddressesInTheFormTheLibraryAccepts) {
    const struct {
        const char* given;
        const char* form;  // empty: not an address
        const char* line;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "listening on 127.0.0.1:9002"},
        {"::1", "0:0:0:0:0:0:0:1", "listening on [0:0:0:0:0:0:0:1]:9002"},
        {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", "listening on [0:0:0:0:0:0:0:1]:9002"},
        {"FE80::AB:1", "fe80:0:0:0:0:0:ab:1", "listening on [fe80:0:0:0:0:0:ab:1]:9002"},
        {"::ffff:10.0.0.1", "0:0:0:0:0:ffff:a00:1", "listening on [0:0:0:0:0:ffff:a00:1]:9002"},
        {"localhost", "", nullptr},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.given);
        EXPECT_EQ(qor_sim::library_form(entry.given), entry.form);
        // Text that is no address has no line to expect; only its empty form is checked.
        if (entry.line != nullptr) {
            EXPECT_EQ(qor_sim::listening_lines(entry.given, 9002).front(), entry.line);
        }
    }
    // A wildcard lists this machine's addresses of its family; loopback is always one.
    const auto any4 = qor_sim::listening_lines("0.0.0.0", 9002);
    // The wildcard line itself comes first, ahead of the addresses under which the machine can be
    // reached.
    EXPECT_EQ(any4.front(), "listening on 0.0.0.0:9002");
    EXPECT_NE(std::find(any4.begin(), any4.end(), "reachable as 127.0.0.1"), any4.end());
    const auto any6 = qor_sim::listening_lines("::", 9002);
    EXPECT_EQ(any6.front(), "listening on [0:0:0:0:0:0:0:0]:9002");
    // Starts at 1 because the first line was compared whole above. The rest depends on the
    // machine, so only the absence of the shortened "::" is checked; with no further lines the
    // loop has nothing to do.
    for (std::size_t i = 1; i < any6.size(); ++i) EXPECT_EQ(any6[i].find("::"), std::string::npos) << any6[i];
}

TEST(SimulatorAmounts, OnlyANumericTopLevelAmountCounts) {
    // The amount is returned as it was written, not as a converted number: 12.50 keeps its last
    // zero and 1e6 is not expanded. The request must be one complete object, so text after the
    // closing brace or a missing brace makes even a good amount not count.
    const struct {
        const char* request;
        bool found;
        const char* amount;
    } cases[] = {
        {R"({"amount":1250})", true, "1250"},
        {R"( { "type" : "sale" , "amount" : 12.50 , "x" : [1, {"amount": 9}] } )", true, "12.50"},
        {R"({"amount":-300})", true, "-300"},
        {R"({"amount":1e6})", true, "1e6"},
        {R"({"note":"say \"amount\":5","amount":7})", true, "7"},  // quotes inside a string
        {R"({"amount":1,"amount":999999})", true, "1"},            // the first one wins
        {R"({"amount":"1250"})", false, ""},                       // a string is no number
        {R"({"amount":null})", false, ""},
        {R"({"inner":{"amount":1250}})", false, ""},  // nested members do not count
        {R"([{"amount":1250}])", false, ""},
        {R"({"amount":12x})", false, ""},
        {R"({"amount":1250)", false, ""},  // not closed
        {R"({"amount":1250} trailing)", false, ""},
        {"amount=1250", false, ""},
        {"", false, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.request);
        std::string amount;
        EXPECT_EQ(qor_sim::find_amount(entry.request, amount), entry.found);
        // The text is compared only when an amount was found; what it holds otherwise is left
        // open.
        if (entry.found) {
            EXPECT_EQ(amount, entry.amount);
        }
    }
}

TEST(SimulatorAmounts, ReplyApprovesUpToTheLimitDeclinesAboveAndEchoesTheRequest) {
    // The limit itself is still approved: 100000 passes at a limit of 100000 and 100001 does not.
    // The fraction counts as well, since 50.01 is declined at 50. A request without an amount is
    // approved even at limit 0, and a bad signature is rejected with an amount of 1, far below its
    // limit.
    const struct {
        const char* request;
        bool signed_right;
        long long limit;
        std::string body;  // {"status":...} as the normal mode sends it
    } cases[] = {
        {R"({"amount":1250})", true, 100000,
         R"({"status":"APPROVED","signature":"valid","amount":1250,"request":"{\"amount\":1250}"})"},
        {R"({"amount":100000})", true, 100000,
         R"({"status":"APPROVED","signature":"valid","amount":100000,"request":"{\"amount\":100000}"})"},
        {R"({"amount":100001})", true, 100000,
         R"({"status":"DECLINED","signature":"valid","amount":100001,"request":"{\"amount\":100001}"})"},
        {R"({"amount":50.01})", true, 50,
         R"({"status":"DECLINED","signature":"valid","amount":50.01,"request":"{\"amount\":50.01}"})"},
        {R"({"amount":0})", true, 0,
         R"({"status":"APPROVED","signature":"valid","amount":0,"request":"{\"amount\":0}"})"},
        // A bad signature is rejected whatever the amount.
        {R"({"amount":1})", false, 100000,
         R"({"status":"REJECTED","signature":"invalid","amount":1,"request":"{\"amount\":1}"})"},
        // No amount: approved, and the body has no amount member.
        {R"({"type":"status"})", true, 0,
         R"({"status":"APPROVED","signature":"valid","request":"{\"type\":\"status\"}"})"},
        {"plain text", true, 0, R"({"status":"APPROVED","signature":"valid","request":"plain text"})"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.request);
        qor_sim::Options options;
        options.key = "k";
        options.decline_above = entry.limit;
        const qor_sim::CheckedRequest request{entry.request, entry.signed_right};
        // The complete signed reply is compared, so the order of the members and the spelling of
        // the amount are fixed here too.
        EXPECT_EQ(qor_sim::reply_for(qor_sim::Mode::normal, request, options), qor_sim::sign(entry.body, "k"));
        // The long reply carries the same decision.
        const std::string chunked = qor_sim::reply_for(qor_sim::Mode::chunked, request, options);
        // Skips the 33 characters of the signature and leaves out the closing brace of the
        // expected body, because the long reply may go on with more members where the short one
        // ends.
        EXPECT_EQ(chunked.compare(33, entry.body.size() - 1, entry.body, 0, entry.body.size() - 1), 0);
    }
}

TEST(SimulatorOptions, DeclineLimitIsAWholeNonNegativeNumber) {
    // 9223372036854775807 is the largest value a long long holds and must be taken exactly; the
    // twenty-digit number is beyond it and must be refused, not wrapped or cut to the maximum. An
    // empty value is refused although an argument is present, and so is a plus sign.
    const struct {
        const char* value;
        bool ok;
        long long limit;
    } cases[] = {{"0", true, 0},
                 {"5000", true, 5000},
                 {"9223372036854775807", true, 9223372036854775807LL},
                 {"-1", false, 0},
                 {"+5", false, 0},
                 {"12.5", false, 0},
                 {"", false, 0},
                 {"99999999999999999999", false, 0}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.value);
        qor_sim::Options options;
        bool help = false;
        std::string error;
        ASSERT_EQ(qor_sim::parse_arguments({"--decline-above", entry.value}, options, help, error), entry.ok);
        // For refused values the limit is not read, so the zeros in those rows are placeholders.
        if (entry.ok) {
            EXPECT_EQ(options.decline_above, entry.limit);
        }
    }
}

TEST(SimulatorMessages, JsonStringsEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(qor_sim::json_string("a\"b\\c\n\x01\xe9"), "\"a\\\"b\\\\c\\n\\u0001\xe9\"");
}

}  // namespace
