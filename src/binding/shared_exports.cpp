// The exports that act on whichever transport is in use: the wait and the
// cancel (on the connector in flight, else the active one) and the key update
// (on every connector).

#include <optional>

#include "binding/connector_jobs.h"
#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"
#include "foundation/qor_pos_sdk_util.h"
#include "qor_pos_sdk.h"

using namespace qor_pos_sdk_binding;

namespace {

// The reply each host thread was last given by QOR_WaitForResponse: holding
// it keeps that pointer valid until the same thread waits again, whatever a
// cancel or the next transaction does to the stored reply.
thread_local WideText t_last_response;

}  // namespace

const wchar_t* QOR_WaitForResponse(void) {
    return guard_export(empty_wide_text(), []() -> const wchar_t* {
        std::shared_ptr<qor::BasePosConnector> connector;
        std::uint64_t request;
        // Counted from its start until it has taken the outcome, so that a send
        // from another thread does not clear that outcome first.
        std::optional<RunningExport> running;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            request = binding_state().g_send_count;
            // Nothing in flight: an earlier transaction's reply is not given again.
            if (binding_state().g_send_data_status == 0) {
                t_last_response.reset();
                return empty_wide_text();
            }
            connector = in_flight_or_active_locked(binding_state());
            running.emplace(&BindingState::g_waits_running);
        }
        // Blocks until the connector's reading thread has ended; the
        // callbacks it makes have stored the outcome by then.
        if (connector) connector->read_response_with_thread();
        WideText reply;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            reply = state.g_response;
            // A job that ended without any callback (the connector had no
            // request of ours out) leaves nothing in flight: without this the
            // busy flag stayed -1 and every later send was silently ignored.
            if (state.g_send_count == request && state.g_send_data_status == -1 &&
                !qor::PosUsbConnector::is_job_still_running() &&
                !qor::PosIpAddressConnector::is_job_still_running()) {
                state.g_send_data_status = 0;
            }
        }
        t_last_response = std::move(reply);
        return t_last_response ? t_last_response.get() : empty_wide_text();
    });
}

int QOR_CancelWaitingPosTerminal(void) {
    return guard_export(-1, [] {
        std::shared_ptr<qor::PosUsbConnector> usb;
        std::shared_ptr<qor::PosIpAddressConnector> ip;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            const BindingState& state = binding_state();
            switch (in_flight_or_active_transport_locked(state)) {
                case Transport::usb: usb = state.g_usb_connector; break;
                case Transport::ip: ip = state.g_ip_connector; break;
                case Transport::none: break;
            }
        }
        if (usb) {
            cancel_and_wait_for_job_end(*usb, &BindingState::g_usb_connector);
        } else if (ip) {
            cancel_and_wait_for_job_end(*ip, &BindingState::g_ip_connector);
        }
        {
            // The stopped send has left the connector; it returns to its
            // caller before this cancel does.
            std::unique_lock<std::mutex> lock(binding_state_mutex());
            binding_state_changed().wait_for(lock, SEND_END_BOUND,
                                             [] { return binding_state().g_sends_running == 0; });
        }
        reset_response_states();
        return 0;
    });
}

int QOR_UpdateKey(const wchar_t* key) {
    return guard_export(-1, [key] {
        if (set_key(key) != 0) return -1;
        const auto connectors = all_connectors();
        if (connectors.empty()) {
            save_error_code(NULL_CONNECTOR_ERROR, "The PosUsbConnector or PosIpConnector object is NULL");
            return -1;
        }
        // Every connector signs with the new key, whichever sends next.
        const std::string narrow = qor_pos_sdk_util::wchar_to_string(key);
        for (const auto& connector : connectors) connector->update_key(narrow);
        return 0;
    });
}
