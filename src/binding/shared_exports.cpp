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

// A host wait counted by the job of its request from before it looks at the
// outcome until it has taken it: the request does not end meanwhile, so the
// next one is not handed over and cannot clear that outcome first.
class WaitForRequest {
public:
    WaitForRequest(std::shared_ptr<qor::BasePosConnector> connector, std::uint64_t number)
        : connector(std::move(connector)),
          number(number),
          entered(this->connector && this->connector->enter_wait(number)) {}
    ~WaitForRequest() { leave(); }
    WaitForRequest(const WaitForRequest&) = delete;
    WaitForRequest& operator=(const WaitForRequest&) = delete;

    bool counted() const { return entered; }
    // Ends the count; true when the request has ended with it (also when
    // there was no connector to count it).
    bool leave() {
        if (!entered) return !connector;
        entered = false;
        return connector->leave_wait(number);
    }

private:
    std::shared_ptr<qor::BasePosConnector> connector;
    std::uint64_t number;
    bool entered;
};

}  // namespace

const wchar_t* QOR_WaitForResponse(void) {
    return guard_export(empty_wide_text(), []() -> const wchar_t* {
        std::shared_ptr<qor::BasePosConnector> connector;
        Transaction waited_for;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            const BindingState& state = binding_state();
            // Nothing in flight: an earlier transaction's reply is not given again.
            if (state.g_send_data_status == 0) {
                t_last_response.reset();
                return empty_wide_text();
            }
            waited_for = state.g_transaction;
            connector = connector_of_locked(state, waited_for.kind);
        }
        WaitForRequest counted(connector, waited_for.number);
        bool read = false;
        {
            // A send still under way on another thread (connecting, draining,
            // writing): its request's outcome is this wait's, so wait until it
            // has been written, has failed, or was stopped before writing (its
            // send export then ends it). Without a job serving the request no
            // send of it runs.
            std::unique_lock<std::mutex> lock(binding_state_mutex());
            const BindingState& state = binding_state();
            binding_state_changed().wait_for(lock, SEND_UNDER_WAY_BOUND, [&] {
                return !counted.counted() || !state.g_transaction.is(waited_for) || state.g_send_data_status != -1 ||
                       state.g_transaction.written;
            });
            read = counted.counted() && state.g_transaction.is(waited_for) && state.g_send_data_status == -1;
        }
        // Blocks until the connector's reading thread has ended; the
        // callbacks it makes have stored the outcome by then.
        if (read) drive_transaction([&connector] { connector->read_response_with_thread(); });
        WideText reply;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            // Only this request's reply: a later one's is never given here.
            if (binding_state().g_transaction.is(waited_for)) reply = binding_state().g_response;
        }
        bool ended = counted.leave();
        if (!ended && connector) {
            // A cancel ended the read while the request's send export is
            // still returning: the outcome this wait leaves must be final
            // (not sent, or unknown), never still in flight, so wait for it.
            bool in_flight = false;
            {
                std::lock_guard<std::mutex> lock(binding_state_mutex());
                const BindingState& state = binding_state();
                in_flight = state.g_transaction.is(waited_for) && state.g_send_data_status == -1;
            }
            if (in_flight) {
                ended = connector->wait_for_request_end(waited_for.number,
                                                        std::chrono::steady_clock::now() + REQUEST_END_BOUND);
            }
        }
        if (ended) {
            // The request ended without any callback (the connector had no
            // request of ours out): without this the busy flag stayed -1 and
            // every later send was refused.
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            if (state.g_transaction.is(waited_for) && state.g_send_data_status == -1) end_in_flight_locked(state);
        }
        binding_state_changed().notify_all();
        t_last_response = std::move(reply);
        return t_last_response ? t_last_response.get() : empty_wide_text();
    });
}

int QOR_CancelWaitingPosTerminal(void) {
    return guard_export(-1, [] {
        // The whole call is bounded, waits and all.
        const auto deadline = std::chrono::steady_clock::now() + REQUEST_END_BOUND;
        std::shared_ptr<qor::BasePosConnector> connector;
        Transaction noted;
        std::uint64_t number = 0;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            const BindingState& state = binding_state();
            // The cancel belongs to the request handed over last; the
            // connector of a request in flight, else the active one.
            noted = state.g_transaction;
            const Transport kind = in_flight_or_active_transport_locked(state);
            connector = connector_of_locked(state, kind);
            if (kind == noted.kind) number = noted.number;
        }
        clear_own_error();
        bool ended = true;
        if (connector) {
            // Only that request is stopped: a later one is another job's.
            connector->cancel_request(number);
            ended = connector->wait_for_request_end(number, deadline);
        }
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            BindingState& state = binding_state();
            // A later request handed over meanwhile is not this cancel's to
            // clear; a job still running past the bound reports its outcome
            // as usual; a reply taken and checked stands.
            if (state.g_transaction.is(noted) && ended && !state.g_transaction.replied()) {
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
