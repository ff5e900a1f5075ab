// The binding state, its helpers and the two error getters.

#include <cwchar>
#include <string>

#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"
#include "foundation/qor_pos_sdk_util.h"
#include "qor_pos_sdk.h"

namespace qor_pos_sdk_binding {

namespace {

// Static storage, so a pointer to it never expires; the getters hand it out in place of a null
// pointer.
const wchar_t k_empty_text[1] = {L'\0'};

// The message each host thread was last given by QOR_GetErrorMessage: holding
// it keeps that pointer valid until the same thread asks again.
thread_local WideText t_last_error_message;

// The calling thread's own error record: its last failed call. Sequence 0
// means none.
struct OwnError {
    std::int32_t code = 0;
    WideText message;
    std::uint64_t sequence = 0;
};
thread_local OwnError t_own_error;

// Tells record_unexpected_failure whose failure it is handling: true puts it on the transaction,
// which every thread reads, false on the calling thread alone.
thread_local bool t_driving_transaction = false;

// The calling thread's own outcome record: a send it had refused.
struct OwnOutcome {
    int outcome = QOR_OUTCOME_NONE;
    std::uint64_t sequence = 0;
};
thread_local OwnOutcome t_own_outcome;

// The newer of the thread's own record and the transaction's. Needs the
// state lock.
template <typename Take>
auto newer_error_locked(const BindingState& state, Take take) {
    // Both sequences are drawn from g_record_sequence, so the larger one is the later record. If
    // this thread's call failed at 5 and the transaction ended at 6, the transaction's code is
    // returned. On a tie, such as 0 and 0 before anything is recorded, the transaction's record is
    // used.
    if (t_own_error.sequence > state.g_error_sequence) return take(t_own_error.code, t_own_error.message);
    return take(state.g_error_code, state.g_error_msg);
}

bool is_valid_text(const wchar_t* text) {
    return text != nullptr && text[0] != L'\0' && qor_pos_sdk_util::is_narrowable(text);
}

// Stores a valid text in the slot, or records the -10001 message and keeps
// the old value.
int store_checked(const wchar_t* text, WideText BindingState::*slot, const char* refusal) {
    if (!is_valid_text(text)) {
        save_error_code(INVALID_VALUE_ERROR, refusal);
        return -1;
    }
    // The copy is made before the lock is taken, so an allocation failure leaves the slot as it
    // was and other threads don't wait on it.
    WideText copy = copy_wchar(text);
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    binding_state().*slot = std::move(copy);
    return 0;
}

}  // namespace

BindingState& binding_state() {
    // Deliberately never destroyed: see the header.
    static BindingState* const state = new BindingState();
    return *state;
}

std::mutex& binding_state_mutex() {
    // Allocated once and never deleted, like the state it guards, so a thread still running while
    // the process shuts down doesn't lock a destroyed mutex.
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::condition_variable& binding_state_changed() {
    static std::condition_variable* const changed = new std::condition_variable();
    return *changed;
}

std::mutex& connector_lifecycle_mutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

const wchar_t* empty_wide_text() { return k_empty_text; }

WideText copy_wchar(const wchar_t* source) {
    // A null source gives an empty WideText, not a text of length zero.
    if (source == nullptr) return WideText();
    const std::size_t length = std::wcslen(source);
    std::unique_ptr<wchar_t[]> copy(new wchar_t[length + 1]);
    // The extra unit copies the terminator as well.
    std::wmemcpy(copy.get(), source, length + 1);
    return WideText(std::move(copy));
}

WideText widen(const std::string& text) { return WideText(qor_pos_sdk_util::alloc_memory_wchar_from_string(text)); }

void save_error_code_locked(BindingState& state, int code, const std::string& message) {
    // Widening comes first because it may throw; the old record is then still whole. The caller's
    // lock is needed for the shared counter, not for the thread's own fields.
    WideText text = widen(message);
    t_own_error.code = code;
    t_own_error.message = std::move(text);
    t_own_error.sequence = ++state.g_record_sequence;
}

// Must not be called with the state lock held, since the mutex is not recursive;
// save_error_code_locked is for that case.
void save_error_code(int code, const std::string& message) {
    WideText text = widen(message);  // allocated outside the lock
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    t_own_error.code = code;
    t_own_error.message = std::move(text);
    t_own_error.sequence = ++binding_state().g_record_sequence;
}

// Also used with code 0 to clear the error. Even then it takes a new sequence number, so the
// cleared record outranks older failures that other threads recorded for themselves.
void record_transaction_error_locked(BindingState& state, int code, WideText message) {
    state.g_error_code = code;
    state.g_error_msg = std::move(message);
    state.g_error_sequence = ++state.g_record_sequence;
}

void set_outcome_locked(BindingState& state, int outcome) {
    state.g_transaction.outcome = outcome;
    state.g_transaction.outcome_sequence = ++state.g_record_sequence;
}

// Touches only the calling thread's record, so a send refused during another thread's transaction
// leaves that transaction's outcome alone.
void record_refused_send_locked(BindingState& state) {
    t_own_outcome.outcome = QOR_OUTCOME_NOT_SENT;
    t_own_outcome.sequence = ++state.g_record_sequence;
}

int last_outcome_locked(const BindingState& state) {
    if (t_own_outcome.sequence > state.g_transaction.outcome_sequence) return t_own_outcome.outcome;
    return state.g_transaction.outcome;
}

// The written flag decides: once the request has gone out the terminal may have acted on it, so a
// missing reply means unknown, not unsent.
int unreplied_outcome_locked(const BindingState& state) {
    return state.g_transaction.written ? QOR_OUTCOME_UNKNOWN : QOR_OUTCOME_NOT_SENT;
}

void end_in_flight_locked(BindingState& state) {
    // The status is -1 while a request is in flight and 0 when the next send may start. An outcome
    // already settled, such as QOR_OUTCOME_REPLIED, is kept; only one still in flight is replaced.
    state.g_send_data_status = 0;
    if (state.g_transaction.outcome == QOR_OUTCOME_IN_FLIGHT)
        set_outcome_locked(state, unreplied_outcome_locked(state));
}

// Works on thread-local data alone. Sequence 0 makes the thread's record lose every comparison;
// its outcome record is left as it is.
void clear_own_error() {
    WideText released = std::move(t_own_error.message);
    t_own_error = OwnError();
}

TransactionScope::TransactionScope() : previous(t_driving_transaction) { t_driving_transaction = true; }

// Restores the earlier value instead of false, so the end of a nested scope doesn't end the outer
// one.
TransactionScope::~TransactionScope() { t_driving_transaction = previous; }

bool driving_transaction() { return t_driving_transaction; }

void set_response(const std::string& response) {
    WideText text = widen(response);
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    binding_state().g_response = std::move(text);
}

int set_key(const wchar_t* key) { return store_checked(key, &BindingState::g_key, "Key must be a valid value"); }

int set_ip_address(const wchar_t* address) {
    return store_checked(address, &BindingState::g_ip_address, "IP address must be a valid value");
}

// The caller holds the state lock. The last settled outcome survives, and only the calling
// thread's own error is erased.
void reset_response_states_locked(BindingState& state) {
    record_transaction_error_locked(state, 0, WideText());
    state.g_response.reset();
    end_in_flight_locked(state);
    clear_own_error();
}

void reset_response_states() {
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    reset_response_states_locked(binding_state());
}

void reset_all_states(Transport kind) {
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    BindingState& state = binding_state();
    state.g_ip_address.reset();
    state.g_key.reset();
    state.g_log_file_dir.reset();
    // A request of the other kind in flight keeps its busy flag and its
    // outcome: its wait still comes, and the reply must reach it.
    const bool other_in_flight = state.g_send_data_status == -1 && state.g_transaction.kind != Transport::none &&
                                 state.g_transaction.kind != kind;
    // With an IP request in flight and kind usb, the address, key and log directory above are
    // still cleared, but the response, error and busy flag stay for the IP wait.
    if (!other_in_flight) reset_response_states_locked(state);
}

std::shared_ptr<qor::BasePosConnector> active_connector_locked(const BindingState& state) {
    if (state.g_usb_connector) return state.g_usb_connector;
    if (state.g_ip_connector) return state.g_ip_connector;
    return nullptr;
}

std::shared_ptr<qor::BasePosConnector> connector_of_locked(const BindingState& state, Transport kind) {
    switch (kind) {
    case Transport::usb: return state.g_usb_connector;
    case Transport::ip: return state.g_ip_connector;
    case Transport::none: break;
    }
    return nullptr;
}

Transport in_flight_or_active_transport_locked(const BindingState& state) {
    // The in-flight kind counts only while its connector still exists. With both connectors
    // present and an IP request in flight this gives ip; once that request has ended, usb.
    if (state.g_send_data_status == -1 && connector_of_locked(state, state.g_transaction.kind)) {
        return state.g_transaction.kind;
    }
    if (state.g_usb_connector) return Transport::usb;
    if (state.g_ip_connector) return Transport::ip;
    return Transport::none;
}

std::shared_ptr<qor::BasePosConnector> in_flight_or_active_locked(const BindingState& state) {
    return connector_of_locked(state, in_flight_or_active_transport_locked(state));
}

// The returned shared pointers keep the connectors alive after the lock is released, even if
// another thread replaces them meanwhile.
std::vector<std::shared_ptr<qor::BasePosConnector>> all_connectors() {
    std::vector<std::shared_ptr<qor::BasePosConnector>> connectors;
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    const BindingState& state = binding_state();
    if (state.g_usb_connector) connectors.push_back(state.g_usb_connector);
    if (state.g_ip_connector) connectors.push_back(state.g_ip_connector);
    return connectors;
}

// Building the message and recording it are tried separately, so a failed allocation costs only
// the text and the code is still stored.
void record_unexpected_failure(bool out_of_memory, const char* reason) noexcept {
    WideText message;
    try {
        std::string text = out_of_memory ? std::string("Out of memory") : std::string("Unexpected failure");
        if (!out_of_memory && reason != nullptr && reason[0] != '\0') {
            text += ": ";
            text += reason;
        }
        message = widen(text);
    } catch (...) {
        // No memory even for the message: the code alone tells the host.
    }
    try {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        if (t_driving_transaction) {
            // The transaction cannot go on: its outcome is this failure, and
            // the next send is accepted.
            record_transaction_error_locked(state, ALLOCATION_ERROR, std::move(message));
            // Clears the busy flag; an outcome still in flight becomes unknown if the request was
            // written, otherwise not sent.
            end_in_flight_locked(state);
        } else {
            t_own_error.code = ALLOCATION_ERROR;
            t_own_error.message = std::move(message);
            t_own_error.sequence = ++state.g_record_sequence;
        }
    } catch (...) {
        // The lock itself failed: nothing more can be recorded.
    }
    // Runs after the lock is released, and in both cases, so that waiting threads look at the
    // state again.
    binding_state_changed().notify_all();
}

}  // namespace qor_pos_sdk_binding

using namespace qor_pos_sdk_binding;

int QOR_GetErrorCode(void) {
    return guard_export(-1, [] {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        return newer_error_locked(binding_state(),
                                  [](std::int32_t code, const WideText&) { return static_cast<int>(code); });
    });
}

const wchar_t* QOR_GetErrorMessage(void) {
    return guard_export(empty_wide_text(), [] {
        WideText message;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            // The text is taken under the lock, because another thread may replace the
            // transaction's record as soon as it is released.
            message = newer_error_locked(binding_state(), [](std::int32_t, const WideText& text) { return text; });
        }
        // The text this thread was given before is released here, outside the lock.
        t_last_error_message = std::move(message);
        // A record without a text, as after a clear or when memory ran out for the message, gives
        // the empty text, never null.
        return t_last_error_message ? t_last_error_message.get() : empty_wide_text();
    });
}
