// Placeholder: replaced by the IP transport.
#include "ip/pos_ip_address_connector.h"

namespace qor {
PosIpAddressConnector::PosIpAddressConnector(std::string, std::string key) : BasePosConnector(std::move(key)) {}
PosIpAddressConnector::~PosIpAddressConnector() = default;
void PosIpAddressConnector::send_transaction(std::string, int) {}
void PosIpAddressConnector::cancel_waiting_pos_terminal() {}
void PosIpAddressConnector::release() {}
void PosIpAddressConnector::handle_verified_response(const std::string&) {}
void PosIpAddressConnector::set_auto_read_response_after_sending(bool) {}
void PosIpAddressConnector::read_response_with_thread() {}
void PosIpAddressConnector::init(const WaitingResponseCallback&, const ReceivedResponseCallback&,
                                 const OperationTimeoutCallback&, const OperationErrorCallback&) {}
void PosIpAddressConnector::update_ip_address(std::string) {}
void PosIpAddressConnector::on_operation_error(const int&, const std::string&) {}
void PosIpAddressConnector::on_invalid_ip_address() {}
void PosIpAddressConnector::on_connection_error(const std::string&) {}
void PosIpAddressConnector::on_operation_timeout() {}
bool PosIpAddressConnector::is_job_still_running() { return false; }
void PosIpAddressConnector::wait_for_job_end(std::chrono::milliseconds) {}
}  // namespace qor
