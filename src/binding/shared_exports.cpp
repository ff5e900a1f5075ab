// The exports that act on whichever transport is in use: the wait and the
// cancel (on the connector in flight, else the active one) and the key update
// (on the active one and the one in flight).

#include <chrono>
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

// Longest a wait waits for a send under way on another thread to write its
// request; the send's own bounds (connect, write, drain) end it well before.
constexpr std::chrono::seconds SEND_UNDER_WAY_BOUND{60};

bool any_job_running() {
    return qor::PosUsbConnector::is_job_still_running() || qor::PosIpAddressConnector::is_job_still_running();
}

}  // namespace

const wchar_t* QOR_WaitForResponse(void) {
    return guard_export(empty_wide_text(), []() -> const wchar_t* {
        std::shared_ptr<qor::BasePosConnector> connector;
        std::uint64_t request;
        // Counted from its start until it has taken the outcome, so that a send
        // from another thread does not clear that outcome first.
        std::optional<RunningExport> running;
        {
            std::unique_lock<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            request = state.g_send_count;
            // Nothing in flight: an earlier transaction's reply is not given again.
            if (state.g_send_data_status == 0) {
                t_last_response.reset();
                return empty_wide_text();
            }
            running.emplace(&BindingState::g_waits_running);
            // A send still under way on another thread (connecting, draining,
            // writing): its request's outcome is this wait's, so wait until it
            // has been written, has failed, or was stopped before writing.
            binding_state_changed().wait_for(lock, SEND_UNDER_WAY_BOUND, [&] {
                return state.g_send_count != request || state.g_send_data_status != -1 ||
                       state.g_waiting_count == request || state.g_sends_running == 0;
            });
            if (state.g_send_count == request && state.g_send_data_status == -1) {
                connector = in_flight_or_active_locked(state);
            }
        }
        // Blocks until the connector's reading thread has ended; the
        // callbacks it makes have stored the outcome by then.
        if (connector) {
            TransactionScope transaction;
            connector->read_response_with_thread();
        }
        WideText reply;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            reply = state.g_response;
            // A job that ended without any callback (the connector had no
            // request of ours out) leaves nothing in flight: without this the
            // busy flag stayed -1 and every later send was refused. A send
            // still under way keeps it: its outcome comes.
            if (state.g_send_count == request && state.g_send_data_status == -1 &&
                state.g_sends_running == 0 && !any_job_running()) {
                state.g_send_data_status = 0;
            }
        }
        t_last_response = std::move(reply);
        return t_last_response ? t_last_response.get() : empty_wide_text();
    });
}

int QOR_CancelWaitingPosTerminal(void) {
    return guard_export(-1, [] {
        // The whole call is bounded, waits and all.
        const auto deadline = std::chrono::steady_clock::now() + SEND_END_BOUND;
        std::shared_ptr<qor::PosUsbConnector> usb;
        std::shared_ptr<qor::PosIpAddressConnector> ip;
        std::uint64_t noted = 0;
        bool in_flight = false;
        std::uint64_t replied_before = 0;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            const BindingState& state = binding_state();
            // The cancel belongs to the request in flight now, if any.
            noted = state.g_send_count;
            in_flight = state.g_send_data_status == -1;
            replied_before = state.g_replied_count;
            switch (in_flight_or_active_transport_locked(state)) {
                case Transport::usb: usb = state.g_usb_connector; break;
                case Transport::ip: ip = state.g_ip_connector; break;
                case Transport::none: break;
            }
        }
        clear_own_error();
        bool ended = true;
        if (usb) {
            ended = cancel_request(*usb, noted, in_flight, deadline);
        } else if (ip) {
            ended = cancel_request(*ip, noted, in_flight, deadline);
        }
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            // A later request handed over meanwhile is not this cancel's to
            // clear; a job still running past the bound reports its outcome
            // as usual; a reply taken before the cancel came stands.
            const bool reply_stands = in_flight && state.g_replied_count == noted && replied_before != noted;
            if (state.g_send_count == noted && ended && !reply_stands) {
                reset_response_states_locked(state);
            }
        }
        binding_state_changed().notify_all();
        return 0;
    });
}

int QOR_UpdateKey(const wchar_t* key) {
    return guard_export(-1, [key] {
        if (set_key(key) != 0) return -1;
        std::shared_ptr<qor::BasePosConnector> active;
        std::shared_ptr<qor::BasePosConnector> in_flight;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            const BindingState& state = binding_state();
            active = active_connector_locked(state);
            in_flight = in_flight_or_active_locked(state);
        }
        if (!active) {
            save_error_code(NULL_CONNECTOR_ERROR, "The PosUsbConnector or PosIpConnector object is NULL");
            return -1;
        }
        // The active connector takes the key; so does the other one when its
        // request is in flight, as its wait checks the reply with it. Otherwise
        // the other connector keeps its own key (its terminal may have another).
        const std::string narrow = qor_pos_sdk_util::wchar_to_string(key);
        active->update_key(narrow);
        if (in_flight != active) in_flight->update_key(narrow);
        return 0;
    });
}
