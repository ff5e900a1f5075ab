/*
 * Tracks the send in progress and settles, under job_mutex, whether a cancel or the start of
 * writing comes first. A SendScope opens the send, begin_writing_request marks the point past
 * which cancels are refused, and the scope's end wakes the waiters.
 */
#include "usb/usb_send_control.h"

#include <mutex>

#include "usb/usb_module_state.h"

namespace qor_pos_usb {

SendScope::SendScope(const qor::BasePosConnector& connector) {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    ++state.sends_in_progress;
    state.send_request = connector.next_request_number();
    // Set in the same hold of the lock as the number: a cancel by number cannot slip in between
    // and be overwritten here.
    state.send_cancelled = connector.is_send_abandoned(state.send_request);
    state.request_writing = false;
}

SendScope::~SendScope() {
    ModuleState& state = module_state();
    {
        std::lock_guard<std::mutex> lock(state.job_mutex);
        // A cancel of this send stops no drain that runs outside a send.
        if (--state.sends_in_progress == 0) state.send_cancelled = false;
    }
    state.send_ended.notify_all();
}

bool cancel_unwritten_send() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    if (state.sends_in_progress == 0 || state.request_writing) return false;
    state.send_cancelled = true;
    return true;
}

bool cancel_unwritten_send(std::uint64_t number) {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    if (state.sends_in_progress == 0 || state.request_writing || state.send_request != number) return false;
    state.send_cancelled = true;
    return true;
}

bool send_cancel_requested() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    return state.send_cancelled;
}

bool begin_writing_request() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    // Test and mark share one hold of the lock, so a cancel cannot land between them.
    if (state.send_cancelled) return false;
    state.request_writing = true;
    return true;
}

bool send_in_progress() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    return state.sends_in_progress != 0;
}

bool wait_for_send_end(std::chrono::milliseconds bound) {
    ModuleState& state = module_state();
    std::unique_lock<std::mutex> lock(state.job_mutex);
    // Tested before waiting, so with no send running this returns true at once; a count falling
    // from 2 to 1 wakes it, but it waits on.
    return state.send_ended.wait_for(lock, bound, [&] { return state.sends_in_progress == 0; });
}

}  // namespace qor_pos_usb
