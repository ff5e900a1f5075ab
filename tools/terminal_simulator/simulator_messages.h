#pragma once
// The simulator's side of the frame format: checking a signed request and
// building the reply for each mode.

#include <cstddef>
#include <string>

#include "simulator_options.h"

namespace qor_sim {

// 32 upper-case hex digits of MD5(text bytes followed by key bytes).
std::string checksum(const std::string& text, const std::string& key);

// "@" + checksum(body, key) + body.
std::string sign(const std::string& body, const std::string& key);

struct CheckedRequest {
    std::string request;  // the frame without "@" and the hash (the whole frame if unsigned)
    bool signature_valid = false;
};

CheckedRequest check_request(const std::string& frame, const std::string& key);

// "REJECTED" for a request whose signature does not match, else "DECLINED"
// for an amount above the limit, else "APPROVED".
const char* decision_for(const CheckedRequest& request, const Options& options);

// Whether the mode's reply is the signed JSON body that carries the decision.
bool replies_with_decision(Mode mode);

// The text as a JSON string literal, quotes included.
std::string json_string(const std::string& text);

// The reply text the mode sends for the request; empty for the modes that send
// no data (close-without-data, silent, never). The late, pause and keep-open
// modes send the normal reply, only at other times or in other pieces.
std::string reply_for(Mode mode, const CheckedRequest& request, const Options& options);

// How the reply is written: in pieces of `size` bytes with `gap_ms` before
// each piece after the first (chunked: --chunk-gap-ms; pause: two halves
// --pause-ms apart; the others: one piece).
struct Pieces {
    std::size_t size;
    int gap_ms;
};
Pieces pieces_for(Mode mode, const std::string& reply, const Options& options);

}  // namespace qor_sim
