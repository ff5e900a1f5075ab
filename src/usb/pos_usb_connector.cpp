// Placeholder: replaced by the USB transport.
#include "usb/pos_usb_connector.h"

namespace qor {
PosUsbConnector::PosUsbConnector(std::string key) : BasePosConnector(std::move(key)) {}
PosUsbConnector::~PosUsbConnector() = default;
void PosUsbConnector::send_transaction(std::string, int) {}
void PosUsbConnector::cancel_waiting_pos_terminal() {}
void PosUsbConnector::release() {}
void PosUsbConnector::handle_verified_response(const std::string&) {}
void PosUsbConnector::set_auto_read_response_after_sending(bool) {}
void PosUsbConnector::read_response_with_thread() {}
void PosUsbConnector::init(const WaitingResponseCallback&, const ReceivedResponseCallback&,
                           const OperationTimeoutCallback&, const OperationErrorCallback&, std::string) {}
void PosUsbConnector::on_operation_error(const int&, const std::string&) {}
void PosUsbConnector::read_response(const int&) {}
void PosUsbConnector::on_operation_timeout() {}
bool PosUsbConnector::is_job_still_running() { return false; }
void PosUsbConnector::wait_for_job_end(std::chrono::milliseconds) {}
}  // namespace qor
