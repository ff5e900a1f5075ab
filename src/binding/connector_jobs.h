#pragma once
// Ending the request of a connector and retiring a connector, shared by the
// cancel export and the Init and Release exports of both kinds. The
// connector's job owns the request's end; the binding asks it by number.

#include <chrono>
#include <memory>
#include <mutex>

#include "binding/qor_pos_sdk_binding.h"

namespace qor_pos_sdk_binding {

// How long a cancel, a release or an Init waits, in all, for the request it
// stopped to end.
constexpr std::chrono::seconds REQUEST_END_BOUND{15};

// What an Init or a Release of this kind does first, under the lifecycle
// lock: a request of this kind in flight is stopped (a send still connecting
// or draining writes nothing, a running wait ends) and its end awaited, the
// stored state cleared, logging switched off and the connector released.
// Switching logging off detaches every connector, so what each reads beside
// its requests (late replies over IP) ends first and its lines reach the log. The object
// itself goes when the last export still holding a copy lets go of it.
template <typename Connector>
void end_connection(std::shared_ptr<Connector> BindingState::*slot, Transport kind) {
    std::shared_ptr<Connector> connector;
    Transaction stopped;
    bool in_flight = false;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        const BindingState& state = binding_state();
        connector = state.*slot;
        stopped = state.g_transaction;
        in_flight = state.g_send_data_status == -1 && stopped.kind == kind;
    }
    if (connector && in_flight) {
        connector->stop_request(stopped.number);
        connector->wait_for_request_end(stopped.number, std::chrono::steady_clock::now() + REQUEST_END_BOUND);
    }
    reset_all_states(kind);
    for (const auto& each : all_connectors()) each->end_reads_aside();
    detach_logging();
    if (!connector) return;
    connector->release();
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    BindingState& state = binding_state();
    if ((state.*slot) == connector) (state.*slot).reset();
    // An outcome the stopped request reported past the bound belongs to nobody.
    if (in_flight && state.g_transaction.is(stopped)) reset_response_states_locked(state);
}

// The sending half of QOR_SendDataByUsb and QOR_SendDataByIp: checks the
// arguments, honours the busy flag, clears the last outcome and hands the
// request to the connector of that kind (missing_message when there is none).
template <typename Connector>
int send_request(const wchar_t* request, int timeout, std::shared_ptr<Connector> BindingState::*slot,
                 const char* missing_message);

}  // namespace qor_pos_sdk_binding
