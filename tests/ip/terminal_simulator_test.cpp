// The terminal simulator's own rules: its command line, its check of a
// request's signature and the replies it builds (signed as the library checks
// them). Its network behaviour is exercised by the transaction tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator_messages.h"
#include "simulator_options.h"

namespace {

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
         true, false, "0:0:0:0:0:0:0:1", "k", qor_sim::Mode::chunked, 250, true},
        {{"--mode", "close-without-data"}, true, false, "127.0.0.1", "demo-key", qor_sim::Mode::close_without_data, 0, false},
        {{"--mode", "ttm-connected"}, true, false, "127.0.0.1", "demo-key", qor_sim::Mode::ttm_connected, 0, false},
        {{"--help"}, true, true, "127.0.0.1", "demo-key", qor_sim::Mode::normal, 0, false},
        {{"--mode", "loud"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--delay-ms", "-5"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--delay-ms", "12x"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--key"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
        {{"--port", "1"}, false, false, "", "", qor_sim::Mode::normal, 0, false},
    };
    for (const auto& entry : cases) {
        std::string joined;
        for (const auto& argument : entry.arguments) joined += argument + " ";
        SCOPED_TRACE(joined);
        qor_sim::Options options;
        bool help = false;
        std::string error;
        ASSERT_EQ(qor_sim::parse_arguments(entry.arguments, options, help, error), entry.ok) << error;
        if (!entry.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(help, entry.help);
        EXPECT_EQ(options.listen_address, entry.listen);
        EXPECT_EQ(options.key, entry.key);
        EXPECT_EQ(options.mode, entry.mode);
        EXPECT_EQ(options.delay_ms, entry.delay_ms);
        EXPECT_EQ(options.once, entry.once);
    }
}

TEST(SimulatorOptions, EveryModeNameRoundTripsAndIsInTheHelp) {
    const std::string usage = qor_sim::usage_text("qor-terminal-simulator");
    for (const char* name : {"normal", "wrong-signature", "chunked", "ok", "ttm-connected", "xml",
                             "close-without-data", "silent", "never"}) {
        qor_sim::Mode mode;
        ASSERT_TRUE(qor_sim::parse_mode(name, mode)) << name;
        EXPECT_STREQ(qor_sim::mode_name(mode), name);
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

TEST(SimulatorMessages, RequestSignatureIsCheckedWithTheKey) {
    const std::string request = "{\"amount\":1}";
    // MD5 of the request followed by the key, as the library signs it.
    EXPECT_EQ(qor_sim::checksum("abc", ""), "900150983CD24FB0D6963F7D28E17F72");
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
        EXPECT_EQ(checked.request, entry.request);
    }
}

TEST(SimulatorMessages, RepliesAreSignedOverTheirBodyAndEchoTheRequest) {
    qor_sim::Options options;
    options.key = "k";
    const qor_sim::CheckedRequest request{"{\"note\":\"a \\\"b\\\"\"}", true};
    const std::string body_of_normal = qor_sim::reply_for(qor_sim::Mode::normal, request, options).substr(33);
    EXPECT_EQ(body_of_normal.front(), '{');
    EXPECT_EQ(body_of_normal.back(), '}');
    EXPECT_NE(body_of_normal.find("\"request\":" + qor_sim::json_string(request.request)), std::string::npos);

    for (const auto mode : {qor_sim::Mode::normal, qor_sim::Mode::chunked, qor_sim::Mode::wrong_signature}) {
        SCOPED_TRACE(qor_sim::mode_name(mode));
        const std::string reply = qor_sim::reply_for(mode, request, options);
        ASSERT_GT(reply.size(), 33u);
        const std::string body = reply.substr(33);
        const bool matches = reply.substr(0, 33) == "@" + qor_sim::checksum(body, options.key);
        EXPECT_EQ(matches, mode != qor_sim::Mode::wrong_signature);
        if (mode == qor_sim::Mode::chunked) {
            EXPECT_GE(reply.size(), options.long_reply_size);
        }
    }
    EXPECT_EQ(qor_sim::reply_for(qor_sim::Mode::ok, request, options), "OK");
    EXPECT_EQ(qor_sim::reply_for(qor_sim::Mode::ttm_connected, request, options), "TTM:CONNECTED");
    EXPECT_EQ(qor_sim::reply_for(qor_sim::Mode::xml, request, options).rfind("<?xml", 0), 0u);
    for (const auto mode : {qor_sim::Mode::close_without_data, qor_sim::Mode::silent, qor_sim::Mode::never}) {
        EXPECT_EQ(qor_sim::reply_for(mode, request, options), "");
    }
}

TEST(SimulatorMessages, JsonStringsEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(qor_sim::json_string("a\"b\\c\n\x01\xe9"), "\"a\\\"b\\\\c\\n\\u0001\xe9\"");
}

}  // namespace
