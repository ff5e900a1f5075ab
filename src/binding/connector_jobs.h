#pragma once
// Ending a connector's job and retiring a connector, shared by the cancel
// export and the Init and Release exports of both kinds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "binding/qor_pos_sdk_binding.h"

namespace qor_pos_sdk_binding {

template <typename Connector>
bool is_stored(std::shared_ptr<Connector> BindingState::*slot) {
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    return (binding_state().*slot) != nullptr;
}

// How long a cancel, a release or an Init waits, in all, for the send it
// stopped and for that request's job to end.
constexpr std::chrono::seconds SEND_END_BOUND{15};

using Deadline = std::chrono::steady_clock::time_point;

// Whether a request later than `noted` has been handed over.
inline bool handed_over_since(std::uint64_t noted) {
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    return binding_state().g_send_count != noted;
}

// Waits until the send export of request `noted` has returned (or a later
// request was handed over), at most until the deadline. True once it has.
inline bool wait_for_send_export(std::uint64_t noted, Deadline deadline) {
    std::unique_lock<std::mutex> lock(binding_state_mutex());
    const BindingState& state = binding_state();
    return binding_state_changed().wait_until(
        lock, deadline, [&] { return state.g_send_count != noted || state.g_sends_running == 0; });
}

// Ends request `noted` at whatever stage it is: a send that has not begun to
// write is abandoned (also one that has not reached the connector yet), a
// running wait is cancelled. Returns once that send has returned to its
// caller and the transport runs no job, or once a later request has been
// handed over: true then. False when the deadline passed first.
template <typename Connector>
bool cancel_request(Connector& connector, std::uint64_t noted, bool in_flight, Deadline deadline) {
    if (in_flight) connector.abandon_send(noted);
    connector.cancel_waiting_pos_terminal();
    if (!wait_for_send_export(noted, deadline)) return false;
    while (Connector::is_job_still_running()) {
        if (handed_over_since(noted)) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        Connector::wait_for_job_end(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1),
            std::chrono::milliseconds(100)));
    }
    return true;
}

// An Init or a Release of this kind while a send of this kind runs: the send
// is abandoned if it has not begun to write, and waited for (a write takes at
// most 10 s). A send of the other kind is left alone.
template <typename Connector>
void abandon_send_of_kind(std::shared_ptr<Connector> BindingState::*slot, Transport kind) {
    std::shared_ptr<Connector> connector;
    std::uint64_t noted = 0;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        const BindingState& state = binding_state();
        if (state.g_sends_running == 0 || state.g_in_flight != kind) return;
        connector = state.*slot;
        noted = state.g_send_count;
    }
    if (connector) connector->abandon_send(noted);
    wait_for_send_export(noted, std::chrono::steady_clock::now() + SEND_END_BOUND);
}

// Cancels the running job and returns once it has ended (within
// SEND_END_BOUND), or once no connector of this kind is stored any more.
template <typename Connector>
void cancel_and_wait_for_job_end(Connector& connector, std::shared_ptr<Connector> BindingState::*slot) {
    const Deadline deadline = std::chrono::steady_clock::now() + SEND_END_BOUND;
    connector.cancel_waiting_pos_terminal();
    Connector::wait_for_send_end(SEND_END_BOUND);
    while (is_stored(slot) && Connector::is_job_still_running() && std::chrono::steady_clock::now() < deadline) {
        Connector::wait_for_job_end(std::chrono::milliseconds(100));
    }
}

// Releases and drops the stored connector of this kind, if any. A job still
// running (another host thread waiting) is cancelled and waited for first, so
// nothing is released under a running wait. The object itself goes when the
// last export still holding a copy lets go of it.
template <typename Connector>
void retire_connector(std::shared_ptr<Connector> BindingState::*slot) {
    std::shared_ptr<Connector> connector;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        connector = binding_state().*slot;
    }
    if (!connector) return;
    if (Connector::is_job_still_running()) {
        cancel_and_wait_for_job_end(*connector, slot);
        // An outcome the cancelled job recorded meanwhile belongs to nobody.
        reset_response_states();
    }
    connector->release();
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    if ((binding_state().*slot) == connector) (binding_state().*slot).reset();
}

// What an Init or a Release of this kind does first, under the lifecycle
// lock: a send of this kind still connecting or draining is abandoned, the
// stored state cleared, logging switched off and the connector of this kind
// retired. Switching logging off detaches every connector, so late replies
// still being read over IP end first and their lines reach the log.
template <typename Connector>
void end_connection(std::shared_ptr<Connector> BindingState::*slot, Transport kind) {
    abandon_send_of_kind(slot, kind);
    reset_all_states(kind);
    qor::PosIpAddressConnector::end_late_replies();
    detach_logging();
    retire_connector(slot);
}

// The sending half of QOR_SendDataByUsb and QOR_SendDataByIp: checks the
// arguments, honours the busy flag, clears the last outcome and hands the
// request to the connector of that kind (missing_message when there is none).
template <typename Connector>
int send_request(const wchar_t* request, int timeout, std::shared_ptr<Connector> BindingState::*slot,
                 const char* missing_message);

}  // namespace qor_pos_sdk_binding
