#pragma once
// Ending a connector's job and retiring a connector, shared by the cancel
// export and the Init and Release exports of both kinds.

#include <chrono>
#include <memory>
#include <mutex>

#include "binding/qor_pos_sdk_binding.h"

namespace qor_pos_sdk_binding {

template <typename Connector>
bool is_stored(std::shared_ptr<Connector> BindingState::*slot) {
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    return (binding_state().*slot) != nullptr;
}

// How long a cancel waits for a send it stopped to return.
constexpr std::chrono::seconds SEND_END_BOUND{15};

// Cancels the running send or job and returns once the send has ended (within
// SEND_END_BOUND) and the transport reports no job, or once no connector of
// this kind is stored any more. Each round waits for the job's end for at most
// a second instead of sleeping blindly.
template <typename Connector>
void cancel_and_wait_for_job_end(Connector& connector, std::shared_ptr<Connector> BindingState::*slot) {
    connector.cancel_waiting_pos_terminal();
    Connector::wait_for_send_end(SEND_END_BOUND);
    while (is_stored(slot) && Connector::is_job_still_running()) {
        Connector::wait_for_job_end(std::chrono::milliseconds(1000));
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

// The sending half of QOR_SendDataByUsb and QOR_SendDataByIp: checks the
// arguments, honours the busy flag, clears the last outcome and hands the
// request to the connector of that kind (missing_message when there is none).
template <typename Connector>
int send_request(const wchar_t* request, int timeout, std::shared_ptr<Connector> BindingState::*slot,
                 const char* missing_message);

}  // namespace qor_pos_sdk_binding
