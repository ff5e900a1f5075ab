// The USB connector's exports and its creation.

#include "binding/connector_jobs.h"
#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"
#include "foundation/qor_pos_sdk_util.h"
#include "qor_pos_sdk.h"

namespace qor_pos_sdk_binding {

std::shared_ptr<qor::PosUsbConnector> get_usb_connector() {
    std::string key;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        const BindingState& state = binding_state();
        if (state.g_usb_connector) return state.g_usb_connector;
        if (state.g_key) key = qor_pos_sdk_util::wchar_to_string(state.g_key.get());
    }
    std::shared_ptr<qor::PosUsbConnector> connector;
    try {
        connector = std::make_shared<qor::PosUsbConnector>(std::move(key));
    } catch (const std::bad_alloc&) {
        return nullptr;  // the caller reports it as a connector that could not be made
    }
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        binding_state().g_usb_connector = connector;
    }
    // An empty port name: the connector looks for a supported adapter itself.
    connector->init(qor::WaitingResponseCallback(&qor::ip_callback::on_waiting_response),
                    qor::ReceivedResponseCallback(&qor::ip_callback::on_received_response),
                    qor::OperationTimeoutCallback(&qor::ip_callback::on_operation_timeout),
                    qor::OperationErrorCallback(&qor::ip_callback::on_operation_error), std::string());
    connector->set_late_reply_callback(qor::LateReplyCallback(&qor::ip_callback::on_late_reply));
    return connector;
}

}  // namespace qor_pos_sdk_binding

using namespace qor_pos_sdk_binding;

int QOR_InitUsbConnection(const wchar_t* key) {
    return guard_export(-1, [key] {
        std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
        // Ended before the new one is made, because get_usb_connector hands back whatever
        // connector the slot still holds.
        end_connection(&BindingState::g_usb_connector, Transport::usb);
        // Must precede get_usb_connector, which reads the key from the binding state; a refused
        // key returns before a connector is built.
        if (set_key(key) != 0) return -1;
        std::shared_ptr<qor::PosUsbConnector> connector = get_usb_connector();
        if (!connector) {
            save_error_code(ALLOCATION_ERROR, "Failed to create a PosUsbConnector object");
            return -1;
        }
        // Reading starts only from QOR_WaitForResponse.
        connector->set_auto_read_response_after_sending(false);
        return 0;
    });
}

void QOR_ReleaseUsbConnection(void) {
    guard_void_export([] {
        std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
        end_connection(&BindingState::g_usb_connector, Transport::usb);
    });
}

int QOR_SendDataByUsb(const wchar_t* request, int timeout_ms) {
    return guard_export(-1, [request, timeout_ms] {
        return send_request(request, timeout_ms, &BindingState::g_usb_connector, "The PosUsbConnector object is NULL");
    });
}
