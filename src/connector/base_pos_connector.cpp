#include "connector/base_pos_connector.h"

#include <cstring>
#include <utility>

#include "foundation/md5.h"

namespace qor {

namespace {

// Equality of a received hash with the computed one without an early exit,
// so the time taken tells nothing about how many leading digits matched.
bool equal_constant_time(const std::string& received, const std::string& computed) {
    unsigned diff = received.size() == computed.size() ? 0u : 1u;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        const unsigned char r = i < received.size() ? static_cast<unsigned char>(received[i]) : 0u;
        diff |= r ^ static_cast<unsigned char>(computed[i]);
    }
    return diff == 0;
}

// The replies that reach the host without a signature check.
bool is_pass_through(const std::string& text) {
    return text == "OK" || text.compare(0, 5, "<?xml") == 0 || text == "TTM:DISCONNECT" ||
           text == "TTM:CONNECTED";
}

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

std::string BasePosConnector::create_checksum(const std::string& message) const {
    const std::string current_key = get_key();
    std::string bytes;
    bytes.reserve(message.size() + current_key.size());
    bytes.append(message).append(current_key);

    Md5State state;
    md5Init(&state);
    md5Update(&state, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    md5Finalize(&state);

    static const char kHex[] = "0123456789ABCDEF";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[state.digest[i] >> 4];
        hex[2 * i + 1] = kHex[state.digest[i] & 0x0F];
    }
    return hex;
}

std::string BasePosConnector::create_sign_message(const std::string& request) const {
    return "@" + create_checksum(request) + request;
}

bool BasePosConnector::is_valid_signature(const std::string& hash, const std::string& message) const {
    if (hash.empty() || message.empty()) return false;
    return equal_constant_time(hash, create_checksum(message));
}

void BasePosConnector::verify_response(const std::string& response) {
    std::string text = response;
    trim_indent(text, " \t\n\r");

    if (is_pass_through(text)) {
        handle_verified_response(text);
        return;
    }

    const std::size_t brace = text.find('{');
    if (brace == std::string::npos) return;  // neither status nor signed reply: no call

    // The lead character (index 0) is skipped unseen; with "{" first the
    // received hash runs from index 1 to the end and the check fails.
    const std::string received =
        brace == 0 ? (text.size() > 1 ? text.substr(1) : std::string()) : text.substr(1, brace - 1);
    const std::string body = text.substr(brace);

    bool passed = false;
    if (!received.empty() && !body.empty()) {
        passed = equal_constant_time(received, create_checksum(body));
    }
    handle_verified_response(passed ? body : std::string());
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

}  // namespace qor
