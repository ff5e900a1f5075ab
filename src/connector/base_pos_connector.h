#pragma once
// The abstract connector: the shared key, request signing, reply verification,
// the log callable, and what both transports do alike with a request's
// outcome (its callables, the error, time-out and reply reports, the opening
// of a send, the late answers). The transports derive from it and add their
// own wire.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector_callbacks.h"
#include "connector/outcome_callables.h"

namespace qor {

// The line logged at the start of every send and every cancel.
inline const char* const LOG_DIVIDER = "========================================";

// What both transports do alike with an answer that is not the reply of the
// request in flight: the line that logs it, kept short whatever the peer
// sent, and which answers are worth handing up as late ones.

// The most of a late answer's text that its log line keeps.
constexpr std::size_t LATE_LINE_TEXT_CAP = 4096;

// "Late reply (signature valid), not delivered: " or "Late reply (check
// failed), not delivered: ", then the answer as it came: whole up to
// LATE_LINE_TEXT_CAP bytes, else its first LATE_LINE_TEXT_CAP bytes followed
// by " ... (<length> bytes)".
std::string late_reply_line(bool valid, const std::string& answer);

// Whether a text that passed the reply check is a signed reply's body rather
// than a status reply passed through unchecked: a signed body begins with
// its "{", and no status reply does.
bool is_signed_body(const std::string& verified);

class BasePosConnector {
public:
    explicit BasePosConnector(std::string key);
    virtual ~BasePosConnector() = 0;

    BasePosConnector(const BasePosConnector&) = delete;
    BasePosConnector& operator=(const BasePosConnector&) = delete;

    virtual void send_transaction(std::string request, int timeout) = 0;
    virtual void cancel_waiting_pos_terminal() = 0;
    virtual void release() = 0;
    // A non-empty text is an accepted reply, passed to the reply callable;
    // the empty text a failed check, reported as INVALID_HASH.
    virtual void handle_verified_response(const std::string& response);
    virtual void set_auto_read_response_after_sending(bool flag);
    virtual void read_response_with_thread() = 0;

    // Logs the error's line and passes it to the error callable.
    void on_operation_error(const int& code, const std::string& message);
    // Logs "Operation timeout!" and calls the time-out callable.
    void on_operation_timeout();

    void update_key(std::string new_key);
    std::string get_key() const;
    void set_checksum_enabled(bool enabled);
    bool is_checksum_enabled() const;
    void set_log_callback(LogCallback callback);
    void remove_log_callback();
    void on_logging(const std::string& text);
    // The operating system's or the serial library's cause of a failure, on
    // a line of its own before the error's line: "connect(): Connection refused".
    void log_cause(const std::string& call, const std::string& cause);
    // Inside a catch handler: log_cause with the caught exception's text, if
    // it has one. A log callable that fails here is ignored.
    void log_caught_cause(const std::string& call) noexcept;

    // 32 upper-case hex digits of MD5(message bytes followed by key bytes).
    std::string create_checksum(const std::string& message) const;
    // "@" + checksum + request.
    std::string create_sign_message(const std::string& request) const;
    // The signature check of checked_reply on its own: false when either
    // text is empty.
    bool is_valid_signature(const std::string& hash, const std::string& message) const;
    // Trims, passes status replies through or checks the signature, and calls
    // handle_verified_response exactly once: with the empty text for a failed
    // check, which includes a reply that is neither status nor signed.
    void verify_response(const std::string& response);
    // The same check without reporting anything: the text verify_response
    // would accept, or nothing for a failed check. For replies that are only
    // logged, never delivered.
    std::optional<std::string> checked_reply(const std::string& response) const;

    // The requests a transport's job serves, one at a time, each with its
    // number (from 1). The job owns the number, whether the request's send
    // and the host's waits for it run, and its end; the caller only asks.
    // open_request: hands the next request over and returns its number; its
    // send counts as running until the send_transaction that follows returns.
    virtual std::uint64_t open_request() { return 0; }
    // A host wait for request `number` begins (false: that request is not the
    // one served or was stopped) and ends (true: the request has ended).
    virtual bool enter_wait(std::uint64_t /*number*/) { return true; }
    virtual bool leave_wait(std::uint64_t /*number*/) { return true; }
    // Stops request `number` at whatever stage it is, as a cancel does,
    // logging nothing; another request is never touched.
    virtual void stop_request(std::uint64_t /*number*/) {}
    // True once request `number` has ended (its send returned, no wait or
    // thread of it runs) or a later one was opened; false at the deadline.
    virtual bool wait_for_request_end(std::uint64_t /*number*/, std::chrono::steady_clock::time_point /*deadline*/) {
        return true;
    }
    // The host's cancel of request `number`: the divider and the cancel's
    // lines logged around stop_request.
    void cancel_request(std::uint64_t number);
    // Ends at once what the transport reads beside its requests (over IP the
    // late replies), each logging its line: called before the log callable
    // is detached, so those lines still reach the log.
    virtual void end_reads_aside() {}

    // The reference the reply to the next request must contain; empty: any
    // verified reply is that request's. Given by the caller with the request
    // number, before send_transaction; it holds until the next one is given.
    void reference_next_request(std::string reference);
    std::string request_reference() const;
    // Whether a verified reply is the current request's own: always when no
    // reference is named, else when it contains the reference.
    bool is_own_reply(const std::string& verified) const;
    // Where late answers go: a verified answer that is not the current
    // request's reply is handed to this callable (the transport logs it).
    void set_late_reply_callback(const LateReplyCallback& callback) { outcome.set_late(callback); }
    void on_late_reply(const std::string& verified) { outcome.report_late(verified); }

protected:
    // The opening every send shares: logs the divider, then refuses an empty
    // request with `empty_request_error` and, when `busy` says a job is
    // still running, with "Job is already running.". True: send on.
    bool begin_send(const std::string& request, int empty_request_error, const std::function<bool()>& busy);

    OutcomeCallables outcome;
    std::atomic<std::int32_t> timeout{0};
    std::atomic<bool> auto_read_response_after_sending{false};

private:
    // Writes the 32 hex digits of MD5(data followed by key) to out, hashing
    // the key in place under the lock instead of copying it out.
    void write_checksum(const char* data, std::size_t size, char* out) const;
    // Whether the hash is the checksum of the message; never for an empty one.
    bool signature_matches(std::string_view hash, std::string_view message) const;

    // key and log_callback are read by worker threads while the host may
    // replace them: the key is read under this lock, the log callable is
    // copied under it and called outside it.
    mutable std::mutex members_mutex;
    std::string key;
    LogCallback log_callback;
    std::atomic<bool> checksum_enabled{true};
    // Guarded by members_mutex.
    std::string reference;
};

// Removes every character of set from both ends of text, in place.
std::string& trim_indent(std::string& text, const char* set);

}  // namespace qor
