#include "connector/base_pos_connector.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "foundation/md5.h"
#include "foundation/pos_connector_exception.h"

namespace qor {

namespace {

// Equality of a received hash with the computed one without an early exit,
// so the time taken tells nothing about how many leading digits matched.
bool equal_constant_time(std::string_view received, std::string_view computed) {
    unsigned diff = received.size() == computed.size() ? 0u : 1u;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        const unsigned char r = i < received.size() ? static_cast<unsigned char>(received[i]) : 0u;
        diff |= r ^ static_cast<unsigned char>(computed[i]);
    }
    return diff == 0;
}

// The replies that reach the host without a signature check.
bool is_pass_through(std::string_view text) {
    return text == "OK" || text.substr(0, 5) == "<?xml" || text == "TTM:DISCONNECT" || text == "TTM:CONNECTED";
}

bool is_reply_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

BasePosConnector::BasePosConnector(std::string key) : key(std::move(key)) {}

// Pure, so the base cannot be instantiated, yet derived destructors call it.
BasePosConnector::~BasePosConnector() = default;

void BasePosConnector::update_key(std::string new_key) {
    std::lock_guard<std::mutex> lock(members_mutex);
    key.swap(new_key);
}

std::string BasePosConnector::get_key() const {
    std::lock_guard<std::mutex> lock(members_mutex);
    return key;
}

void BasePosConnector::set_checksum_enabled(bool enabled) { checksum_enabled.store(enabled); }

bool BasePosConnector::is_checksum_enabled() const { return checksum_enabled.load(); }

void BasePosConnector::set_log_callback(LogCallback callback) {
    {
        std::lock_guard<std::mutex> lock(members_mutex);
        log_callback.swap(callback);
    }
    // The previous callable is destroyed here, outside the lock.
}

void BasePosConnector::remove_log_callback() { set_log_callback(LogCallback()); }

void BasePosConnector::on_logging(const std::string& text) {
    LogCallback callback;
    {
        std::lock_guard<std::mutex> lock(members_mutex);
        callback = log_callback;
    }
    // Called on the copy, outside the lock: the callable may take its own
    // locks or log again, and the host may replace it meanwhile.
    if (callback) callback(text);
}

void BasePosConnector::set_auto_read_response_after_sending(bool flag) { auto_read_response_after_sending = flag; }

void BasePosConnector::on_operation_error(const int& code, const std::string& message) {
    const PosConnectorException error(code, message);
    on_logging(error.get_full_message());
    outcome.report_error(error);
}

void BasePosConnector::on_operation_timeout() {
    on_logging("Operation timeout!");
    outcome.report_timeout();
}

void BasePosConnector::handle_verified_response(const std::string& response) {
    if (response.empty()) {
        on_operation_error(err::INVALID_HASH, "Invalid hash.");
        return;
    }
    outcome.report_received(response);
}

bool BasePosConnector::begin_send(const std::string& request, int empty_request_error,
                                  const std::function<bool()>& busy) {
    on_logging(LOG_DIVIDER);
    if (request.empty()) {
        on_operation_error(empty_request_error, "Unable to write data.");
        return false;
    }
    if (busy()) {
        on_logging("Job is already running.");
        return false;
    }
    return true;
}

void BasePosConnector::log_cause(const std::string& call, const std::string& cause) {
    on_logging(call + "(): " + cause);
}

void BasePosConnector::log_caught_cause(const std::string& call) noexcept {
    try {
        throw;
    } catch (const std::exception& caught) {
        try {
            log_cause(call, caught.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

void BasePosConnector::write_checksum(const char* data, std::size_t size, char* out) const {
    Md5State state;
    md5Init(&state);
    md5Update(&state, reinterpret_cast<const std::uint8_t*>(data), size);
    {
        std::lock_guard<std::mutex> lock(members_mutex);
        md5Update(&state, reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    }
    md5Finalize(&state);

    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = kHex[state.digest[i] >> 4];
        out[2 * i + 1] = kHex[state.digest[i] & 0x0F];
    }
}

std::string BasePosConnector::create_checksum(const std::string& message) const {
    std::string hex(32, '0');
    write_checksum(message.data(), message.size(), &hex[0]);
    return hex;
}

std::string BasePosConnector::create_sign_message(const std::string& request) const {
    // Built in place: one allocation, the request copied once.
    std::string frame(33 + request.size(), '@');
    write_checksum(request.data(), request.size(), &frame[1]);
    request.copy(&frame[33], request.size());
    return frame;
}

bool BasePosConnector::signature_matches(std::string_view hash, std::string_view message) const {
    if (hash.empty() || message.empty()) return false;
    char computed[32];
    write_checksum(message.data(), message.size(), computed);
    return equal_constant_time(hash, std::string_view(computed, sizeof computed));
}

bool BasePosConnector::is_valid_signature(const std::string& hash, const std::string& message) const {
    return signature_matches(hash, message);
}

std::optional<std::string> BasePosConnector::checked_reply(const std::string& response) const {
    // Trimmed as a view: the reply is copied only into what is handed on.
    std::size_t first = 0;
    std::size_t end = response.size();
    while (first < end && is_reply_blank(response[first])) ++first;
    while (end > first && is_reply_blank(response[end - 1])) --end;
    // Neither a status reply nor a signed one fails the check: dropping it
    // would look exactly like a time-out to the host.
    if (first == end) return std::nullopt;
    const std::string_view text(response.data() + first, end - first);

    if (is_pass_through(text)) return std::string(text);

    const std::size_t brace = text.find('{');
    if (brace == std::string_view::npos) return std::nullopt;

    // The lead character (index 0) is skipped unseen; with "{" first the
    // received hash runs from index 1 to the end and the check fails.
    const std::string_view received = brace == 0 ? text.substr(1) : text.substr(1, brace - 1);
    const std::string_view body = text.substr(brace);

    if (!signature_matches(received, body)) return std::nullopt;
    return std::string(body);
}

void BasePosConnector::verify_response(const std::string& response) {
    std::optional<std::string> accepted = checked_reply(response);
    handle_verified_response(accepted ? *accepted : std::string());
}

void BasePosConnector::cancel_request(std::uint64_t number) {
    on_logging(LOG_DIVIDER);
    stop_request(number);
    on_logging("Cancel waiting POS terminal...");
}

void BasePosConnector::reference_next_request(std::string new_reference) {
    std::lock_guard<std::mutex> lock(members_mutex);
    reference.swap(new_reference);
}

std::string BasePosConnector::request_reference() const {
    std::lock_guard<std::mutex> lock(members_mutex);
    return reference;
}

bool BasePosConnector::is_own_reply(const std::string& verified) const {
    std::lock_guard<std::mutex> lock(members_mutex);
    return reference.empty() || verified.find(reference) != std::string::npos;
}

std::string& trim_indent(std::string& text, const char* set) {
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) {
        // Only characters of the set (or nothing). An empty set finds the
        // first character at 0, so it never gets here with a non-empty text.
        text.clear();
        return text;
    }
    const std::size_t last = text.find_last_not_of(set);
    text.erase(last + 1);
    text.erase(0, first);
    return text;
}

std::string late_reply_line(bool valid, const std::string& answer) {
    std::string line =
        valid ? "Late reply (signature valid), not delivered: " : "Late reply (check failed), not delivered: ";
    if (answer.size() <= LATE_LINE_TEXT_CAP) {
        return line + answer;
    }
    // A peer may flood the port with megabytes before every request: the
    // log keeps the head of each, and how long it was.
    line.append(answer, 0, LATE_LINE_TEXT_CAP);
    line += " ... (" + std::to_string(answer.size()) + " bytes)";
    return line;
}

bool is_signed_body(const std::string& verified) { return !verified.empty() && verified.front() == '{'; }

}  // namespace qor
