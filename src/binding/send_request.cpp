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

}  // namespace

template <typename Connector>
int send_request(const wchar_t* request, int timeout, std::shared_ptr<Connector> BindingState::*slot,
                 const char* missing_message) {
    // Sends never overlap with each other nor with Init, Release or an address change.
    std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
    if (request == nullptr || timeout < 1 || request[0] == L'\0' ||
        !qor_pos_sdk_util::is_narrowable(request)) {
        save_error_code(INVALID_VALUE_ERROR, "The data or timeout has invalid value");
        return -1;
    }
    std::string narrow = qor_pos_sdk_util::wchar_to_string(request);
    std::shared_ptr<Connector> connector;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        if (binding_state().g_send_data_status == -1) return 0;  // a request is in flight
        connector = binding_state().*slot;
    }
    {
        // A wait on another thread still taking the last outcome gets it
        // before this send clears it.
        std::unique_lock<std::mutex> lock(binding_state_mutex());
        binding_state_changed().wait_for(lock, JOB_END_BOUND, [] { return binding_state().g_waits_running == 0; });
    }
    // The last outcome is known, yet that job's threads may still be ending:
    // the connector would refuse this request ("Job is already running.").
    if (connector && !job_has_ended<Connector>()) {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        reset_response_states_locked(binding_state());
        save_error_code_locked(binding_state(), ALLOCATION_ERROR,
                               "Unexpected failure: the last transaction has not ended");
        return -1;
    }
    std::uint64_t request_number = 0;
    // Counted from the hand-over of the request until this export returns, so
    // that a cancel returns after the send it stopped.
    std::optional<RunningExport> running;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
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
        running.emplace(&BindingState::g_sends_running);
    }
    // Outside the state lock: a failure found while sending comes back through
    // the error callback on this very thread.
    connector->send_transaction(std::move(narrow), timeout);
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        // Neither written (no waiting report) nor failed nor answered: a cancel
        // stopped the send, so nothing is in flight.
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
