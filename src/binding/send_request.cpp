// The sending half shared by both transports' send exports.

#include <chrono>
#include <optional>
#include <type_traits>

#include "binding/connector_jobs.h"
#include "foundation/qor_pos_sdk_util.h"

namespace qor_pos_sdk_binding {

namespace {

// How long a send waits for the threads of a job whose outcome is known.
constexpr std::chrono::seconds JOB_END_BOUND{5};

// True once no job of this connector kind runs, waiting up to JOB_END_BOUND.
template <typename Connector>
bool job_has_ended() {
    const auto deadline = std::chrono::steady_clock::now() + JOB_END_BOUND;
    while (Connector::is_job_still_running()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        Connector::wait_for_job_end(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                    std::chrono::milliseconds(1));
    }
    return true;
}

// A refused send: the calling thread's own failure; the transaction in
// flight, or the last outcome, stays as it is.
int refuse(int code, const char* message) {
    save_error_code(code, message);
    return -1;
}

}  // namespace

template <typename Connector>
int send_request(const wchar_t* request, int timeout, std::shared_ptr<Connector> BindingState::*slot,
                 const char* missing_message) {
    std::uint64_t request_number = 0;
    std::shared_ptr<Connector> connector;
    std::string narrow;
    // Counted from the hand-over of the request until this export returns, so
    // that a cancel, a wait, a release or the next send can wait for it.
    std::optional<RunningExport> running;
    {
        // The hand-over never overlaps with Init, Release or an address
        // change; the send itself runs after it, outside this lock, so that a
        // release can abandon a connect that gets no answer.
        std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
        // The request is checked and narrowed in one pass.
        if (request == nullptr || timeout < 1 || request[0] == L'\0' ||
            !qor_pos_sdk_util::narrow_checked(request, narrow)) {
            return refuse(INVALID_VALUE_ERROR, "The data or timeout has invalid value");
        }
        {
            std::unique_lock<std::mutex> lock(binding_state_mutex());
            if (binding_state().g_send_data_status == -1) {
                lock.unlock();
                return refuse(TRANSACTION_IN_FLIGHT_ERROR, "A transaction is already in flight");
            }
            connector = binding_state().*slot;
            // A wait on another thread still taking the last outcome gets it
            // before this send clears it, and the last send has returned.
            const bool settled = binding_state_changed().wait_for(lock, JOB_END_BOUND, [] {
                return binding_state().g_waits_running == 0 && binding_state().g_sends_running == 0;
            });
            if (!settled) {
                lock.unlock();
                return refuse(TRANSACTION_IN_FLIGHT_ERROR, "The last transaction has not ended");
            }
        }
        // The last outcome is known, yet that job's threads may still be
        // ending: the connector would refuse this request ("Job is already
        // running.").
        if (connector && !job_has_ended<Connector>()) {
            return refuse(TRANSACTION_IN_FLIGHT_ERROR, "The last transaction has not ended");
        }
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        if (state.g_send_data_status == -1) {
            // Another thread's send was handed over while this one waited.
            save_error_code_locked(state, TRANSACTION_IN_FLIGHT_ERROR, "A transaction is already in flight");
            return -1;
        }
        reset_response_states_locked(state);
        connector = state.*slot;
        if (!connector) {
            save_error_code_locked(state, NULL_CONNECTOR_ERROR, missing_message);
            return -1;
        }
        state.g_send_data_status = -1;  // set before the connector can report
        state.g_in_flight = std::is_same<Connector, qor::PosUsbConnector>::value ? Transport::usb
                                                                                 : Transport::ip;
        request_number = ++state.g_send_count;
        connector->number_next_request(request_number);
        running.emplace(&BindingState::g_sends_running);
    }
    // From here on a failure ends this transaction. A failure found while
    // sending comes back through the error callback on this very thread.
    TransactionScope transaction;
    connector->send_transaction(std::move(narrow), timeout);
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        // Neither written (no waiting report) nor failed nor answered: a cancel
        // or a release stopped the send, so nothing is in flight.
        if (state.g_send_count == request_number && state.g_send_data_status == -1 &&
            state.g_waiting_count != request_number) {
            state.g_send_data_status = 0;
        }
    }
    return 0;
}

template int send_request<qor::PosUsbConnector>(const wchar_t*, int,
                                                std::shared_ptr<qor::PosUsbConnector> BindingState::*,
                                                const char*);
template int send_request<qor::PosIpAddressConnector>(
    const wchar_t*, int, std::shared_ptr<qor::PosIpAddressConnector> BindingState::*, const char*);

}  // namespace qor_pos_sdk_binding
