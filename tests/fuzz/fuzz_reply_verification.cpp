// Reply verification and trimming with arbitrary bytes: the reply text, the
// key, and the character set trimmed. Whatever comes in, the check hands on
// at most one text, exactly the one the plain model says, and a reply the
// library signed itself always passes.
//
// Input: [key length (1 byte)] [key] [reply...]. An odd key-length byte
// also trims the reply with a set taken from its first bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connector/base_pos_connector.h"
#include "fuzz_check.h"
#include "no_transport_connector.h"
#include "reference_model.h"

namespace {

// Records what the base class hands on.
class RecordingConnector : public qor_test::NoTransportConnector {
public:
    explicit RecordingConnector(std::string key) : NoTransportConnector(std::move(key)) {}
    void handle_verified_response(const std::string& response) override { calls.push_back(response); }

    std::vector<std::string> calls;
};

void check_trim(const std::string& text, const std::string& set) {
    std::string trimmed = text;
    qor::trim_indent(trimmed, set.c_str());
    // A set given as a C text ends at its first NUL byte.
    const std::string effective_set(set.c_str());
    FUZZ_CHECK(trimmed == fuzz_model::trimmed(text, effective_set), "trim of %zu bytes by a set of %zu", text.size(),
               effective_set.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t key_length = std::min<std::size_t>(data[0] % 40, size - 1);
    const std::string key(reinterpret_cast<const char*>(data + 1), key_length);
    const std::string reply(reinterpret_cast<const char*>(data + 1 + key_length), size - 1 - key_length);

    RecordingConnector connector(key);
    connector.verify_response(reply);
    const fuzz_model::Verdict expected = fuzz_model::verdict(reply, key);
    FUZZ_CHECK(connector.calls.size() == 1, "%zu calls for one reply", connector.calls.size());
    FUZZ_CHECK(connector.calls[0] == expected.passed, "handed on %zu bytes, model %zu", connector.calls[0].size(),
               expected.passed.size());

    // Whatever the body, a reply signed with the same key passes whole,
    // as long as trimming leaves it alone.
    const std::string body = "{" + fuzz_model::trimmed(reply, " \t\n\r");
    RecordingConnector signer(key);
    signer.verify_response(signer.create_sign_message(body));
    FUZZ_CHECK(signer.calls.size() == 1 && signer.calls[0] == body, "own signed reply of %zu bytes refused",
               body.size());

    if (data[0] & 1) {
        const std::size_t set_length = std::min<std::size_t>(reply.size(), 4);
        check_trim(reply.substr(set_length), reply.substr(0, set_length));
    }
    return 0;
}
