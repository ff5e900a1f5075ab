#include "simulator_messages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "amount_rule.h"
#include "foundation/md5.h"
#include "request_members.h"

namespace qor_sim {

std::string checksum(const std::string& text, const std::string& key) {
    const std::string input = text + key;
    Md5State state;
    md5Init(&state);
    md5Update(&state, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    md5Finalize(&state);
    std::string hex;
    char digits[3];
    // Two upper-case digits per byte: 0x0A gives "0A". The comparison in check_request is exact,
    // so a signature in lower case does not match.
    for (const std::uint8_t byte : state.digest) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        hex += digits;
    }
    return hex;
}

std::string sign(const std::string& body, const std::string& key) { return "@" + checksum(body, key) + body; }

CheckedRequest check_request(const std::string& frame, const std::string& key) {
    CheckedRequest checked;
    // The prefix takes 1 + 32 = 33 bytes. A frame of exactly 33 is a signed empty request;
    // anything shorter, or without the "@", is passed on whole and signature_valid keeps its
    // initial value.
    if (frame.size() < 33 || frame[0] != '@') {
        checked.request = frame;
        return checked;
    }
    checked.request = frame.substr(33);
    checked.signature_valid = frame.compare(1, 32, checksum(checked.request, key)) == 0;
    return checked;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                char escaped[7];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

const char* decision_for(const CheckedRequest& request, const Options& options) {
    std::string amount;
    if (!request.signature_valid) return "REJECTED";
    if (find_amount(request.request, amount) && is_declined(amount, options.decline_above)) return "DECLINED";
    return "APPROVED";
}

namespace {

std::string echo_body(const CheckedRequest& request, const Options& options, std::size_t at_least) {
    std::string amount;
    const bool has_amount = find_amount(request.request, amount);
    std::string body = std::string("{\"status\":\"") + decision_for(request, options) + "\",\"signature\":\"" +
                       (request.signature_valid ? "valid" : "invalid") + "\"";
    if (has_amount) body += ",\"amount\":" + amount;
    // As a terminal does: the till's reference comes back as the till wrote it.
    std::string reference;
    if (find_reference(request.request, reference)) body += ",\"reference\":" + reference;
    body += ",\"request\":" + json_string(request.request);
    if (at_least == 0) {
        return body + "}";
    }
    body += ",\"padding\":\"";
    for (std::size_t index = 0; body.size() + 2 < at_least; ++index) {
        body += static_cast<char>('a' + index % 26);
    }
    return body + "\"}";
}

}  // namespace

Pieces pieces_for(Mode mode, const std::string& reply, const Options& options) {
    if (mode == Mode::chunked) return {std::max<std::size_t>(options.chunk_size, 1), options.chunk_gap_ms};
    if (mode == Mode::pause) return {std::max<std::size_t>((reply.size() + 1) / 2, 1), options.pause_ms};
    return {std::max<std::size_t>(reply.size(), 1), 0};
}

bool replies_with_decision(Mode mode) {
    switch (mode) {
    case Mode::normal:
    case Mode::wrong_signature:
    case Mode::chunked:
    case Mode::late:
    case Mode::pause:
    case Mode::keep_open:
    case Mode::twice: return true;
    default: return false;
    }
}

std::string reply_for(Mode mode, const CheckedRequest& request, const Options& options) {
    switch (mode) {
    case Mode::normal:
    case Mode::late:
    case Mode::pause:
    case Mode::keep_open:
    case Mode::twice: return sign(echo_body(request, options, 0), options.key);
    case Mode::wrong_signature:
        // Signed with another key: well formed, but the hash does not match.
        return sign(echo_body(request, options, 0), options.key + "-wrong");
    case Mode::chunked: return sign(echo_body(request, options, options.long_reply_size), options.key);
    case Mode::ok: return "OK";
    case Mode::ttm_connected: return "TTM:CONNECTED";
    case Mode::xml: return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>APPROVED</status></reply>";
    case Mode::close_without_data:
    case Mode::silent:
    case Mode::never: return "";
    }
    return "";
}

}  // namespace qor_sim
