// verify_response: what each reply hands to handle_verified_response.
// Hashes were computed with an independent MD5 tool over body + key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_connector.h"

namespace {

const std::string kBody = "{\"status\":\"APPROVED\",\"amount\":100}";
const std::string kHash = "99647FF88883A2A257532F8235C0110D";  // kBody + "secret"
// The same digits as kHash except for the case of the letters, so a reply that fails with this
// hash shows that the comparison is case-sensitive.
const std::string kHashLower = "996555718d1c451876e129f78d29a027";
const std::string kSpacedBody = "{ \"a\" : 1 }";
const std::string kSpacedHash = "0A51B1D81D43550DB15B4B4770A131DF";  // kSpacedBody + "secret"
const std::string kBraceHash = "85577AAC5707219C0EBD29F3DF999C43";   // "{" + "secret"
// Taken over text that still has its CR LF. The reply is trimmed before the check, so this hash
// must not match.
const std::string kCrLfHash = "0F9817510AAC6E9371982A6223DFC546";    // "{\"a\":1}\r\n" + "secret"
const std::string kNoKeyHash = "DD9EE0A7A68AF029A583C79304AE3AED";   // "{\"x\":2}", empty key

// One row of the table. Rows with three values take the key "secret" from the member initializer;
// a fourth value replaces it, as in the rows for another key and for the empty key.
struct Case {
    const char* what;
    std::string reply;
    std::string handed_on;  // the empty text: the check failed
    std::string key = "secret";
};

const std::string kFailed;

// The signed rows fit one layout: a lead character, 32 upper-case hex digits, then the body from
// the first brace on. In "@" + kHash + kBody that brace is at index 33. A brace as lead character
// moves the first brace to index 0, and a missing lead, a missing digit or an extra blank shifts
// the hash out of place, so those replies fail although the digits themselves are right.
std::vector<Case> cases() {
    return {
        // Pass-through replies, trimmed at both ends
        {"OK", "OK", "OK"},
        {"OK with blanks around", " OK\r\n", "OK"},
        {"OK with tabs", "\t\tOK\t", "OK"},
        {"ok in lower case", "ok", kFailed},
        {"Ok in mixed case", " Ok\r\n", kFailed},
        {"OK with an extra character", "OK!", kFailed},
        {"OK with a blank inside", "O K", kFailed},
        {"OK twice: trimmed only at the ends", " OK OK ", kFailed},
        {"OK and a brace is no pass-through", "OK {}", kFailed},
        {"xml handed on whole", "<?xml version=\"1.0\"?><r>{\"a\":1}</r>", "<?xml version=\"1.0\"?><r>{\"a\":1}</r>"},
        {"xml trimmed", "\r\n<?xml?>\r\n", "<?xml?>"},
        {"just the xml prefix", "<?xml", "<?xml"},
        {"upper-case XML without a brace", "<?XML version=\"1.0\"?>", kFailed},
        {"upper-case XML with a brace", "<?XML {}", kFailed},
        {"shorter than the xml prefix", "<?xm", kFailed},
        {"TTM:CONNECTED with CR LF", "TTM:CONNECTED\r\n", "TTM:CONNECTED"},
        {"TTM:CONNECTED with more", "TTM:CONNECTED!", kFailed},
        {"TTM:CONNECTED lower case", "ttm:connected", kFailed},
        {"TTM:DISCONNECT", " TTM:DISCONNECT ", "TTM:DISCONNECT"},
        {"TTM:DISCONNECTED is more", "TTM:DISCONNECTED", kFailed},

        // Signed replies
        {"correct signature", "@" + kHash + kBody, kBody},
        {"correct signature, CR LF behind", "@" + kHash + kBody + "\r\n", kBody},
        {"correct signature, blanks in front", " \t@" + kHash + kBody, kBody},
        {"blanks inside the body stay", "@" + kSpacedHash + kSpacedBody + "\n", kSpacedBody},
        {"any lead character", "#" + kHash + kBody, kBody},
        {"a brace as lead character", "{" + kHash + kBody, kFailed},
        {"lower-case hash", "@" + kHashLower + kBody, kFailed},
        {"hash without lead character", kHash + kBody, kFailed},
        {"hash one digit short", "@" + kHash.substr(0, 31) + kBody, kFailed},
        {"hash with an extra digit", "@" + kHash + "0" + kBody, kFailed},
        {"blank between hash and brace", "@" + kHash + " " + kBody, kFailed},
        {"body changed", "@" + kHash + kBody.substr(0, kBody.size() - 1) + " }", kFailed},
        {"signed over the untrimmed CR LF", "@" + kCrLfHash + "{\"a\":1}\r\n", kFailed},
        {"body of one brace", "@" + kBraceHash + "{", "{"},
        {"empty hash", "@" + kBody, kFailed},
        {"unsigned body", kBody, kFailed},
        {"only a brace", "{", kFailed},
        {"signed for another key", "@" + kHash + kBody, kFailed, "other"},
        {"empty key", "@" + kNoKeyHash + "{\"x\":2}", "{\"x\":2}", ""},

        // Neither a status nor a signed reply: a failed check, as a bad hash is
        {"no brace", "@" + kHash, kFailed},
        {"only blanks", " \t\r\n \n", kFailed},
        {"empty", "", kFailed},
    };
}

TEST(VerifyResponse, Table) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // A new connector for each row gives it the row's own key and an empty record, so a call
        // left from one reply cannot be counted for the next.
        RecordingConnector conn(c.key);
        conn.verify_response(c.reply);
        const std::vector<std::string> calls = conn.take_calls();
        // Exactly one call for every reply, whatever it holds.
        ASSERT_EQ(calls.size(), 1u);
        // The fatal size check above must come first, because indexing an empty vector is
        // undefined.
        EXPECT_EQ(calls[0], c.handed_on);
    }
}

// Turning checksums off must not turn off the check of replies: the lower-case hash still fails
// and the correct one still passes. Both replies go through one connector, so the order of the
// recorded calls is checked as well.
TEST(VerifyResponse, CheckedWhetherOrNotRequestsAreSigned) {
    RecordingConnector conn("secret");
    conn.set_checksum_enabled(false);
    conn.verify_response("@" + kHashLower + kBody);
    conn.verify_response("@" + kHash + kBody);
    EXPECT_EQ(conn.take_calls(), (std::vector<std::string>{"", kBody}));
}

}  // namespace
