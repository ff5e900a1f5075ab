// The four callbacks through which both connectors report a request's outcome.
// They run on the connectors' threads (the sending host thread, the reading
// thread, the timer thread) and never throw back into them. What they record
// is the transaction's: every thread's getters see it. Each one notifies
// binding_state_changed(), on which waits and cancels watch the request.

#include <utility>

#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"

namespace qor {
namespace ip_callback {

using namespace qor_pos_sdk_binding;

namespace {

// A callback's own failure ends the transaction it reports on.
void record_callback_failure() noexcept {
    TransactionScope transaction;
    record_current_exception();
}

}  // namespace

void on_waiting_response() {
    {
        // Reported on the sending thread before its send returns, while no
        // other request can be handed over: the request counted last is the
        // one written.
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        binding_state().g_transaction.written = true;
    }
    binding_state_changed().notify_all();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the callable type passes it by value
void on_received_response(std::string response) {
    try {
        WideText reply = widen(response);  // allocated outside the lock
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            // The reply is stored before the busy flag is cleared.
            state.g_response = std::move(reply);
            // The reply is the transaction's newest record; its error stays
            // as the hand-over cleared it.
            state.g_error_sequence = ++state.g_record_sequence;
            set_outcome_locked(state, QOR_OUTCOME_REPLIED);
            state.g_send_data_status = 0;
        }
        binding_state_changed().notify_all();
    } catch (...) {
        record_callback_failure();
    }
}

void on_operation_timeout() {
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        // As for a reply: the newest record, without an error of its own.
        state.g_error_sequence = ++state.g_record_sequence;
        // A time-out only ever follows a written request.
        set_outcome_locked(state, QOR_OUTCOME_UNKNOWN);
        state.g_send_data_status = 0;
    }
    binding_state_changed().notify_all();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the callable type passes it by value
void on_operation_error(qor::PosConnectorException error) {
    try {
        // The bare message: the " (Error Code: n)" form is only for the log.
        WideText message = widen(error.get_message());
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            record_transaction_error_locked(state, error.get_error_code(), std::move(message));
            // A failed reply check is the reply's outcome, which a cancel
            // leaves; a failure before the request went out leaves it unsent,
            // one while reading unknown.
            set_outcome_locked(state, error.get_error_code() == QOR_INVALID_HASH ? QOR_OUTCOME_REJECTED
                                                                                 : unreplied_outcome_locked(state));
            state.g_send_data_status = 0;
        }
        binding_state_changed().notify_all();
    } catch (...) {
        record_callback_failure();
    }
}

}  // namespace ip_callback
}  // namespace qor
