// The four callbacks through which both connectors report a request's outcome.
// They run on the connectors' threads (the sending host thread, the reading
// thread, the timer thread) and never throw back into them.

#include <utility>

#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"

namespace qor {
namespace ip_callback {

using namespace qor_pos_sdk_binding;

void on_waiting_response() {
    // Reported on the sending thread while the send holds the lifecycle lock,
    // so the request counted last is the one written.
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    binding_state().g_waiting_count = binding_state().g_send_count;
}

void on_received_response(std::string response) {
    try {
        WideText reply = widen(response);  // allocated outside the lock
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        // The reply is stored before the busy flag is cleared.
        binding_state().g_response = std::move(reply);
        binding_state().g_send_data_status = 0;
    } catch (...) {
        record_current_exception();
    }
}

void on_operation_timeout() {
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    binding_state().g_send_data_status = 0;
}

void on_operation_error(qor::PosConnectorException error) {
    try {
        // The bare message: the " (Error Code: n)" form is only for the log.
        WideText message = widen(error.get_message());
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        BindingState& state = binding_state();
        state.g_error_code = error.get_error_code();
        state.g_error_msg = std::move(message);
        state.g_send_data_status = 0;
    } catch (...) {
        record_current_exception();
    }
}

}  // namespace ip_callback
}  // namespace qor
