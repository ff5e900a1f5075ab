// The sending half shared by both transports' send exports.

#include <chrono>
#include <type_traits>

#include "binding/connector_jobs.h"
#include "binding/export_guard.h"
#include "foundation/qor_pos_sdk_util.h"

namespace qor_pos_sdk_binding {

namespace {

// How long a send waits for the last request, whose outcome is known, to end
// (its send to return, its waits to take the outcome, its threads to stop).
constexpr std::chrono::seconds LAST_REQUEST_END_BOUND{5};

// A refused send: the calling thread's own failure; the transaction in
// flight, or the last outcome, stays as it is.
int refuse_locked(BindingState& state, int code, const char* message) {
    save_error_code_locked(state, code, message);
    record_refused_send_locked(state);
    return -1;
}

int refuse(int code, const char* message) {
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    return refuse_locked(binding_state(), code, message);
}

}  // namespace

template <typename Connector>
int send_request(const wchar_t* request, int timeout, std::shared_ptr<Connector> BindingState::*slot,
                 const char* missing_message) {
    constexpr Transport kind = std::is_same<Connector, qor::PosUsbConnector>::value ? Transport::usb : Transport::ip;
    std::shared_ptr<Connector> connector;
    Transaction handed_over;
    std::string narrow;
    {
        // The hand-over never overlaps with Init, Release or an address
        // change; the send itself runs after it, outside this lock, so that a
        // release can stop a connect that gets no answer.
        std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
        // The request is checked and narrowed in one pass.
        if (request == nullptr || timeout < 1 || request[0] == L'\0' ||
            !qor_pos_sdk_util::narrow_checked(request, narrow)) {
            return refuse(INVALID_VALUE_ERROR, "The data or timeout has invalid value");
        }
        Transaction last;
        std::shared_ptr<qor::BasePosConnector> last_connector;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            const BindingState& state = binding_state();
            if (state.g_send_data_status == -1) {
                return refuse_locked(binding_state(), TRANSACTION_IN_FLIGHT_ERROR,
                                     "A transaction is already in flight");
            }
            last = state.g_transaction;
            last_connector = connector_of_locked(state, last.kind);
        }
        // Its outcome is known, yet a wait may still be taking it, its send
        // returning or its threads ending: the connector would refuse this
        // request ("Job is already running.").
        if (last_connector && !last_connector->wait_for_request_end(
                                  last.number, std::chrono::steady_clock::now() + LAST_REQUEST_END_BOUND)) {
            return refuse(TRANSACTION_IN_FLIGHT_ERROR, "The last transaction has not ended");
        }
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        if (state.g_send_data_status == -1) {
            // Another thread's send was handed over while this one waited.
            return refuse_locked(state, TRANSACTION_IN_FLIGHT_ERROR, "A transaction is already in flight");
        }
        reset_response_states_locked(state);
        connector = state.*slot;
        if (!connector) return refuse_locked(state, NULL_CONNECTOR_ERROR, missing_message);
        // The busy flag and the number are set before the connector can report.
        state.g_send_data_status = -1;
        state.g_transaction = Transaction();
        state.g_transaction.kind = kind;
        state.g_transaction.number = connector->open_request();
        set_outcome_locked(state, QOR_OUTCOME_IN_FLIGHT);
        // The reference named for the next send is this one's; without one
        // any verified reply is this request's.
        connector->reference_next_request(std::move(state.g_reply_reference));
        state.g_reply_reference.clear();
        handed_over = state.g_transaction;
    }
    // From here on a failure ends this transaction. A failure found while
    // sending comes back through the error callback on this very thread.
    if (!drive_transaction([&] { connector->send_transaction(std::move(narrow), timeout); })) return -1;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        // Neither written (no waiting report) nor failed nor answered: a cancel
        // or a release stopped the send, so nothing is in flight.
        if (state.g_transaction.is(handed_over) && state.g_send_data_status == -1 && !state.g_transaction.written) {
            end_in_flight_locked(state);
        }
    }
    binding_state_changed().notify_all();
    return 0;
}

template int send_request<qor::PosUsbConnector>(const wchar_t*, int,
                                                std::shared_ptr<qor::PosUsbConnector> BindingState::*, const char*);
template int send_request<qor::PosIpAddressConnector>(const wchar_t*, int,
                                                      std::shared_ptr<qor::PosIpAddressConnector> BindingState::*,
                                                      const char*);

}  // namespace qor_pos_sdk_binding
