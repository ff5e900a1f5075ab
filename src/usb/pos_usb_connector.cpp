// The USB connector: set-up, the sending half, release. The receiving half
// is pos_usb_connector_read.cpp.
#include "usb/pos_usb_connector.h"

#include <cstring>
#include <utility>

#include "usb/reply_frames.h"
#include "usb/usb_drain.h"
#include "usb/usb_job.h"
#include "usb/usb_port_discovery.h"

namespace qor {

PosUsbConnector::PosUsbConnector(std::string key) : BasePosConnector(std::move(key)) {
    // Over USB the send reads the reply itself unless told otherwise.
    auto_read_response_after_sending = true;
}

PosUsbConnector::~PosUsbConnector() {
    try {
        release();
    } catch (...) {
        // Only the log callable can fail here; the job has been stopped already.
    }
}

void PosUsbConnector::init(const WaitingResponseCallback& waiting, const ReceivedResponseCallback& received,
                           const OperationTimeoutCallback& timed_out, const OperationErrorCallback& error,
                           std::string name) {
    {
        std::lock_guard<std::mutex> lock(port_name_mutex);
        port_name = std::move(name);
    }
    outcome.init(waiting, received, timed_out, error);
}

std::string PosUsbConnector::current_port_name() const {
    std::lock_guard<std::mutex> lock(port_name_mutex);
    return port_name;
}

std::uint64_t PosUsbConnector::open_request() { return qor_pos_usb::usb_job().open_request(); }

bool PosUsbConnector::enter_wait(std::uint64_t number) { return qor_pos_usb::usb_job().enter_wait(number); }

bool PosUsbConnector::leave_wait(std::uint64_t number) { return qor_pos_usb::usb_job().leave_wait(number); }

void PosUsbConnector::stop_request(std::uint64_t number) {
    // As for the host's cancel: a reply read that sees the stop counts its
    // bound from this moment.
    cancelled_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    qor_pos_usb::usb_job().stop_request(number);
}

bool PosUsbConnector::wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline) {
    return qor_pos_usb::usb_job().wait_for_request_end(number, deadline);
}

bool PosUsbConnector::is_job_still_running() { return qor_pos_usb::usb_job().is_running(); }

void PosUsbConnector::wait_for_job_end(std::chrono::milliseconds bound) { qor_pos_usb::usb_job().wait_for_end(bound); }

bool PosUsbConnector::is_send_in_progress() { return qor_pos_usb::usb_job().send_in_progress(); }

bool PosUsbConnector::wait_for_send_end(std::chrono::milliseconds bound) {
    return qor_pos_usb::usb_job().wait_for_send_end(bound);
}

void PosUsbConnector::send_transaction(std::string request, int timeout_ms) {
    qor_pos_usb::UsbJob& job = qor_pos_usb::usb_job();
    const qor_pos_usb::UsbJob::Send running_send = job.start_send();
    if (!begin_send(request, err::WRITE_SERIAL_PORT_ERROR, is_job_still_running)) {
        return;
    }

    qor_pos_usb::PortRecord info{"", "", ""};
    qor_pos_usb::get_serial_port_info(current_port_name(), info);
    if (info.port.empty()) {
        on_operation_error(err::NO_DEVICE_FOUND, "No USB device found.");
        return;
    }

    try {
        job.open_serial_port(info.port);
    } catch (...) {
        log_caught_cause("open");
        on_operation_error(err::OPEN_SERIAL_PORT_ERROR, "Unable to open USB serial port.");
        job.close_serial_port();
        return;
    }
    std::string stale;
    const auto drained = qor_pos_usb::drain_stale_input(
        qor_pos_usb::drain_bound, [&job] { return job.send_cancel_requested(); }, &stale);
    // What the terminal sent before the request stays on record, and the
    // signed answers in it are late ones: no request of this send has them.
    if (!stale.empty()) {
        on_logging("Drained before the request: " + stale);
        hand_over_drained(stale);
    }
    if (drained == qor_pos_usb::DrainEnd::bound) {
        on_logging("Drain stopped after " + std::to_string(qor_pos_usb::drain_bound.count()) +
                   " ms: the terminal kept sending.");
    }
    // Nobody waits for the reply of a request cancelled before it went out.
    if (!job.begin_writing_request()) {
        on_logging("Send cancelled before the request was written.");
        job.close_serial_port();
        return;
    }
    timeout = timeout_ms;

    const std::string frame = is_checksum_enabled() ? create_sign_message(request) : request;
    on_logging("Write data: " + frame);

    // The frame goes out as a C string would: up to its first NUL byte.
    std::size_t written = 0;
    try {
        const std::shared_ptr<qor_pos_usb::SerialLine> port = job.current_serial_port();
        if (port) {
            written = port->write(reinterpret_cast<const std::uint8_t*>(frame.c_str()), std::strlen(frame.c_str()));
        }
    } catch (...) {
        log_caught_cause("write");
        written = 0;
    }
    if (written == 0) {
        on_operation_error(err::WRITE_SERIAL_PORT_ERROR, "Unable to write data.");
        job.close_serial_port();
        return;
    }

    outcome.report_waiting();
    on_logging("Waiting data from USB: " + info.port + " (timeout: " + std::to_string(timeout_ms) + " ms).");

    if (auto_read_response_after_sending) read_response_with_thread();
}

void PosUsbConnector::hand_over_drained(const std::string& stale) {
    // No request of this send has them: every signed answer is a late one.
    for (const std::string& piece : qor_pos_usb::split_stale_answers(stale)) hand_over_if_late(piece, true);
}

void PosUsbConnector::release() {
    // A running read is stopped and waited for before its port is closed.
    qor_pos_usb::usb_job().dispose();
    outcome.clear();
    remove_log_callback();
}

}  // namespace qor
