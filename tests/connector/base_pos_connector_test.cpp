// Checksums, signed frames, keys and the log callable of the base connector.
// Expected digests come from an independent MD5 tool.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "recording_connector.h"

namespace {

// These tests drive a RecordingConnector, built with a key, through one chain that rests on a
// single digest. create_checksum hashes the message followed by the key, create_sign_message puts
// that digest between an '@' and the request, and is_valid_signature and verify_response check
// incoming text against it. What verify_response hands on is collected by the connector and read
// back with take_calls, which also empties the collection, so each batch of expectations covers
// just the replies since the last take. The remaining tests cover the attached log callable and
// trim_indent, which edits a string in place.
TEST(BasePosConnector, IsAbstractAndDestroyedThroughTheBase) {
    static_assert(std::is_abstract<qor::BasePosConnector>::value, "only derived connectors exist");
    static_assert(std::has_virtual_destructor<qor::BasePosConnector>::value, "deleted through the base");
    bool destroyed = false;
    // The flag is declared before the connector, so it outlives the object that reports its
    // destruction through it.
    std::unique_ptr<qor::BasePosConnector> c = std::make_unique<RecordingConnector>("k", &destroyed);
    EXPECT_TRUE(c->is_checksum_enabled());
    c->set_checksum_enabled(false);
    EXPECT_FALSE(c->is_checksum_enabled());
    c.reset();
    EXPECT_TRUE(destroyed);
}

TEST(Checksum, DigestOfMessageThenKey) {
    struct Case {
        std::string message, key, checksum;
    };
    // Rows two to four split the same three bytes "abc" differently between message and key and
    // must share one digest.
    const std::vector<Case> cases = {
        {"", "", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "", "900150983CD24FB0D6963F7D28E17F72"},
        {"", "abc", "900150983CD24FB0D6963F7D28E17F72"},  // no separator between the two
        {"ab", "c", "900150983CD24FB0D6963F7D28E17F72"},
        {"abc", "secret", "33745BB7B73163B92E43E0FD0EA93A28"},
        {std::string("a\0b", 3), std::string("k\0y", 3), "46406EEB84D606BCBD28B642495EDFC9"},  // NULs count
        {"a", "", "0CC175B9C0F1B6A831C399E269772661"},
    };
    for (const Case& c : cases) {
        RecordingConnector conn(c.key);
        EXPECT_EQ(conn.create_checksum(c.message), c.checksum);
    }
}

TEST(Checksum, AlwaysThirtyTwoUpperCaseHexDigits) {
    // The key holds bytes above 0x7F and a NUL, which a sign extension or a C string read would
    // get wrong.
    RecordingConnector conn(std::string("\xff\x00\x80", 3));
    std::string message;
    for (int i = 0; i < 300; i += 7) {
        // The message grows by one byte a round up to 43 bytes; values past 255 wrap in the cast,
        // so 259 is added as 3.
        message += static_cast<char>(i);
        const std::string sum = conn.create_checksum(message);
        // A digest byte below 0x10 must keep its leading zero, or the text would come out shorter
        // than 32.
        ASSERT_EQ(sum.size(), 32u);
        EXPECT_EQ(sum.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sum;
    }
}

TEST(SignedFrame, AtThenChecksumThenRequest) {
    RecordingConnector plain("");
    EXPECT_EQ(plain.create_sign_message("abc"), "@900150983CD24FB0D6963F7D28E17F72abc");
    EXPECT_EQ(plain.create_sign_message(""), "@D41D8CD98F00B204E9800998ECF8427E");

    RecordingConnector keyed("secret");
    const std::string request = "abc";
    const std::string frame = keyed.create_sign_message(request);
    EXPECT_EQ(frame, "@33745BB7B73163B92E43E0FD0EA93A28abc");
    // The 33 is one '@' plus 32 hex digits.
    EXPECT_EQ(frame.size(), 33 + request.size());

    // The explicit length keeps the NUL and the closing brace; without it the string would end
    // after five bytes. The frame is then 33 + 7 = 40 bytes.
    const std::string with_nul("{\"a\":\0}", 7);
    const std::string nul_frame = keyed.create_sign_message(with_nul);
    EXPECT_EQ(nul_frame.size(), 40u);
    EXPECT_EQ(nul_frame.substr(33), with_nul);
}

TEST(SignatureCheck, Table) {
    RecordingConnector conn("secret");
    const std::string good = "33745BB7B73163B92E43E0FD0EA93A28";
    struct Case {
        std::string hash, message;
        bool valid;
    };
    const std::vector<Case> cases = {
        {good, "abc", true},
        {"33e7cb694fb6fb2f848af6774d9ff138", "abc", false},  // case matters
        {good.substr(0, 31), "abc", false},
        {good + "0", "abc", false},
        {good, "abd", false},
        {"", "abc", false},
        {good, "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conn.is_valid_signature(c.hash, c.message), c.valid) << c.hash << " / " << c.message;
    }
    // An empty message is refused whatever the key, even with its real digest.
    RecordingConnector no_key("");
    EXPECT_FALSE(no_key.is_valid_signature("D41D8CD98F00B204E9800998ECF8427E", ""));
}

TEST(Key, UpdateKeyChangesSigningAndChecking) {
    const std::string body = "{\"status\":\"APPROVED\",\"amount\":100}";
    const std::string signed_with_secret = "@996555718D1C451876E129F78D29A027" + body;
    const std::string signed_with_other = "@192C9907C8D73B3B1D9F8631F065B38D" + body;

    RecordingConnector conn("secret");
    EXPECT_EQ(conn.get_key(), "secret");
    conn.verify_response(signed_with_secret);
    conn.verify_response(signed_with_other);
    // A reply that passes is handed on without its 33-byte prefix, and one that fails is handed on
    // as an empty string.
    EXPECT_EQ(conn.take_calls(), (std::vector<std::string>{body, ""}));

    // Checking uses the key in force when the reply is verified, so the two outcomes swap places
    // after this call.
    conn.update_key("other");
    EXPECT_EQ(conn.get_key(), "other");
    EXPECT_EQ(conn.create_sign_message(body), signed_with_other);
    conn.verify_response(signed_with_secret);  // a reply to a request signed with the old key
    conn.verify_response(signed_with_other);
    EXPECT_EQ(conn.take_calls(), (std::vector<std::string>{"", body}));
}

TEST(Logging, CallableGetsTheTextUnchangedAndOnlyWhileAttached) {
    RecordingConnector conn("k");
    conn.on_logging("dropped: nothing attached");  // no effect, no failure

    std::vector<std::string> first, second;
    // The callables hold references to vectors that are destroyed before conn, so they must be
    // detached before the test ends.
    conn.set_log_callback([&first](std::string text) { first.push_back(text); });
    conn.on_logging("one");
    conn.on_logging(std::string("with\0nul\n", 9));
    // Setting a callable replaces the one before it: "two" reaches second and no longer first.
    conn.set_log_callback([&second](std::string text) { second.push_back(text); });
    conn.on_logging("two");
    conn.remove_log_callback();
    conn.on_logging("dropped again");
    conn.remove_log_callback();  // removing twice is harmless

    EXPECT_EQ(first, (std::vector<std::string>{"one", std::string("with\0nul\n", 9)}));
    EXPECT_EQ(second, (std::vector<std::string>{"two"}));
}

TEST(Logging, ACallableMayLogAgainThroughTheSameConnector) {
    RecordingConnector conn("k");
    std::vector<std::string> seen;
    conn.set_log_callback([&](std::string text) {
        seen.push_back(text);
        // The condition ends the recursion, since the nested call arrives with "inner". The push
        // comes first, which puts "outer" ahead of it.
        if (text == "outer") conn.on_logging("inner");  // no lock is held during the call
    });
    conn.on_logging("outer");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(TrimIndent, Table) {
    struct Case {
        std::string text;
        const char* set;
        std::string trimmed;
    };
    const std::vector<Case> cases = {
        {" \t\r\nOK\r\n", " \t\n\r", "OK"},
        {"  a b  ", " ", "a b"},
        {"xxaxx", "x", "a"},
        {"   ", " ", ""},
        {"", " ", ""},
        {"  a  ", "", "  a  "},
        {"a", " ", "a"},
        {"\n \n", " \t\n\r", ""},
    };
    // Each case is copied because trim_indent changes its argument and the table is const.
    for (Case c : cases) {
        std::string& same = qor::trim_indent(c.text, c.set);
        // The returned reference must be the argument itself, not a trimmed copy.
        EXPECT_EQ(&same, &c.text);
        EXPECT_EQ(c.text, c.trimmed);
    }
}

}  // namespace
