#pragma once
// The abstract connector: the shared key, request signing, reply verification,
// the log callable, and what both transports do alike with a request's
// outcome (its callables, the error, time-out and reply reports, the opening
// of a send). The transports derive from it and add their own wire.

#include <atomic>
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

    // Request numbers, given by the caller that hands requests over (0: none).
    // The number of the request the next send_transaction carries; a send
    // takes it when it registers.
    void number_next_request(std::uint64_t number) { next_request.store(number); }
    std::uint64_t next_request_number() const { return next_request.load(); }
    // Stops the send of request `number` unless it has begun to write its
    // request: a send still connecting or draining ends as a cancel ends it,
    // and one that has not registered yet starts cancelled. Logs nothing
    // itself; a send stopped this way logs as a cancelled one does.
    void abandon_send(std::uint64_t number);
    // Whether the send of request `number` was abandoned (checked by a send
    // as it registers).
    bool is_send_abandoned(std::uint64_t number) const {
        return number != 0 && abandoned_request.load() == number;
    }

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
    // The transport's half of abandon_send: stops its registered send of
    // request `number` if that send has not begun to write. Never waits.
    virtual void stop_unwritten_send(std::uint64_t /*number*/) {}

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
    std::atomic<std::uint64_t> next_request{0};
    std::atomic<std::uint64_t> abandoned_request{0};
    // Guarded by members_mutex.
    std::string reference;
};

// Removes every character of set from both ends of text, in place.
std::string& trim_indent(std::string& text, const char* set);

}  // namespace qor
