// The IP connector's exports and its creation.

#include "binding/connector_jobs.h"
#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"
#include "foundation/qor_pos_sdk_util.h"
#include "qor_pos_sdk.h"

namespace qor_pos_sdk_binding {

std::shared_ptr<qor::PosIpAddressConnector> get_ip_connector() {
    std::string address;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        const BindingState& state = binding_state();
        if (state.g_ip_connector) return state.g_ip_connector;
        if (state.g_ip_address) address = qor_pos_sdk_util::wchar_to_string(state.g_ip_address.get());
        if (state.g_key) key = qor_pos_sdk_util::wchar_to_string(state.g_key.get());
    }
    std::shared_ptr<qor::PosIpAddressConnector> connector;
    try {
        connector = std::make_shared<qor::PosIpAddressConnector>(std::move(address), std::move(key));
    } catch (const std::bad_alloc&) {
        return nullptr;  // the caller reports it as a connector that could not be made
    }
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        binding_state().g_ip_connector = connector;
    }
    connector->init(qor::WaitingResponseCallback(&qor::ip_callback::on_waiting_response),
                    qor::ReceivedResponseCallback(&qor::ip_callback::on_received_response),
                    qor::OperationTimeoutCallback(&qor::ip_callback::on_operation_timeout),
                    qor::OperationErrorCallback(&qor::ip_callback::on_operation_error));
    connector->set_late_reply_callback(qor::LateReplyCallback(&qor::ip_callback::on_late_reply));
    return connector;
}

}  // namespace qor_pos_sdk_binding

using namespace qor_pos_sdk_binding;

int QOR_InitIpConnection(const wchar_t* address, const wchar_t* key) {
    return guard_export(-1, [address, key] {
        std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
        // Must precede the two setters, because it clears the stored address and key. A refused
        // argument therefore still leaves the earlier connection ended.
        end_connection(&BindingState::g_ip_connector, Transport::ip);
        // The address is checked first; when it is refused the key is not looked at.
        if (set_ip_address(address) != 0) return -1;
        if (set_key(key) != 0) return -1;
        std::shared_ptr<qor::PosIpAddressConnector> connector = get_ip_connector();
        if (!connector) {
            save_error_code(ALLOCATION_ERROR, "Failed to create a PosIpConnector object");
            return -1;
        }
        connector->set_auto_read_response_after_sending(false);
        return 0;
    });
}

void QOR_ReleaseIpConnection(void) {
    guard_void_export([] {
        std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
        // With no IP connector stored this still clears the log directory and detaches logging
        // from a USB connector too.
        end_connection(&BindingState::g_ip_connector, Transport::ip);
    });
}

int QOR_UpdateIpAddress(const wchar_t* address) {
    return guard_export(-1, [address] {
        std::lock_guard<std::mutex> lifecycle(connector_lifecycle_mutex());
        if (set_ip_address(address) != 0) return -1;
        std::shared_ptr<qor::PosIpAddressConnector> connector;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            connector = binding_state().g_ip_connector;
        }
        // Always the IP connector, whichever connector is the active one.
        if (!connector) {
            // The new address is already stored by now and stays so despite the -1.
            save_error_code(NULL_CONNECTOR_ERROR, "The PosIpConnector object is NULL");
            return -1;
        }
        // The setter has refused null and empty text, so the conversion gets a usable string.
        connector->update_ip_address(qor_pos_sdk_util::wchar_to_string(address));
        return 0;
    });
}

int QOR_SendDataByIp(const wchar_t* request, int timeout_ms) {
    return guard_export(-1, [request, timeout_ms] {
        return send_request(request, timeout_ms, &BindingState::g_ip_connector, "The PosIpConnector object is NULL");
    });
}
