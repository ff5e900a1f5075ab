// The IP connector itself and the sending half of a job: address check, the
// reply listener on port 9005, TCP connection to the terminal's port 9002,
// the connections already queued for the reply taken aside as late ones, the
// whole frame written, close.

#include "ip/pos_ip_address_connector.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/qor_pos_sdk_util.h"
#include "ip/ip_job.h"
#include "connector/bounds.h"
#include "ip/ip_late_replies.h"
#include "ip/qor_pos_ip_address.h"
#include "ip/socket_io.h"

namespace qor {

namespace {

constexpr std::chrono::seconds CONNECT_BOUND{10};
constexpr int INVALID_IP_ADDRESS_ERROR = QOR_INVALID_IP_ADDRESS_ERROR;

// A failed send's descriptors: what reached its listener meanwhile (a late
// answer of an earlier request) is read aside, not reset.
void close_failed_send(BasePosConnector& connector) {
    qor_pos_ip::LateConnections left;
    qor_pos_ip::ip_job().close_send_descriptors(&left);
    left.hand_over(connector);
}

}  // namespace

PosIpAddressConnector::PosIpAddressConnector(std::string ip_address, std::string key)
    : BasePosConnector(std::move(key)), ip_address(std::move(ip_address)) {}

PosIpAddressConnector::~PosIpAddressConnector() { release(); }

void PosIpAddressConnector::init(const WaitingResponseCallback& waiting, const ReceivedResponseCallback& received,
                                 const OperationTimeoutCallback& timed_out, const OperationErrorCallback& error) {
    outcome.init(waiting, received, timed_out, error);
    qor_pos_ip::prepare_address_patterns();
}

void PosIpAddressConnector::update_ip_address(std::string address) {
    std::lock_guard<std::mutex> lock(members_mutex);
    ip_address = std::move(address);
}

std::string PosIpAddressConnector::current_ip_address() const {
    std::lock_guard<std::mutex> lock(members_mutex);
    return ip_address;
}

void PosIpAddressConnector::on_invalid_ip_address() { report_invalid_address(current_ip_address()); }

void PosIpAddressConnector::report_invalid_address(const std::string& address) {
    on_operation_error(INVALID_IP_ADDRESS_ERROR, "Invalid IP address: " + address);
}

void PosIpAddressConnector::on_connection_error(const std::string& message) {
    on_operation_error(err::OPEN_SOCKET_ERROR, message);
}

void PosIpAddressConnector::send_transaction(std::string request, int timeout_ms) {
    // The job's running send until this returns, with a cancel state of its
    // own. A send that starts while another runs is not registered and is
    // refused as a running job.
    const qor_pos_ip::IpJob::Send registration = qor_pos_ip::ip_job().start_send();
    if (!begin_send(request, err::WRITE_SOCKET_ERROR,
                    [&] { return !registration.registered() || is_job_still_running(); })) {
        return;
    }
    // Read once: an address update during the send is for the next one.
    // Checked once too (IPv4 first), which also gives the send its family.
    const std::string address = current_ip_address();
    qor_pos_ip::IpFamily family = qor_pos_ip::IpFamily::v4;
    if (qor_pos_ip::is_ip_v4(address)) {
        family = qor_pos_ip::IpFamily::v4;
    } else if (qor_pos_ip::is_ip_v6(address)) {
        family = qor_pos_ip::IpFamily::v6;
    } else {
        report_invalid_address(address);
        return;
    }
    timeout = timeout_ms;
    // A wait may follow only a send that succeeds from here on.
    qor_pos_ip::ip_job().forget_pending_send();
    send_on_unix(address, family, request, timeout_ms, registration);
}

bool PosIpAddressConnector::open_reply_listener(qor_pos_ip::IpFamily family) {
    qor_pos_ip::SocketHandle listening = qor_pos_ip::NO_SOCKET;
    qor_pos_ip::ListenStep step = qor_pos_ip::ListenStep::socket;
    const int opened = qor_pos_ip::open_listening_socket(family, RESPONSE_PORT, listening, step);
    qor_pos_ip::ip_job().replace_listener(listening);
    if (opened == 0) {
        return true;
    }
    std::string failure;
    const char* call = "socket";
    bool connection_error = false;
    switch (step) {
    case qor_pos_ip::ListenStep::socket: failure = "Connection error. [socket() server_fd = -1]"; break;
    case qor_pos_ip::ListenStep::reuse_address:
        failure = "Connection error. [setsockopt() = -1]";
        call = "setsockopt";
        break;
    case qor_pos_ip::ListenStep::bind:
        failure = "Connection error. The required host IP & port are being used by other service. [bind() = -1]";
        call = "bind";
        connection_error = true;
        break;
    case qor_pos_ip::ListenStep::listen:
        failure =
            "Connection error. Listening incoming connection isn't allowed. Please check Firewall. [listen() = -1]";
        call = "listen";
        connection_error = true;
        break;
    }
    if (!send_cancelled()) {
        log_cause(call, qor_pos_ip::cause_text(opened));
        if (connection_error) {
            on_connection_error(failure);
        } else {
            on_operation_error(err::OPEN_SOCKET_ERROR, failure);
        }
    }
    qor_pos_ip::ip_job().close_send_descriptors();
    return false;
}

bool PosIpAddressConnector::send_cancelled() {
    if (!qor_pos_ip::ip_job().send_cancel_requested()) {
        return false;
    }
    on_logging("Send cancelled before the request was written.");
    return true;
}

void PosIpAddressConnector::send_on_unix(const std::string& address, qor_pos_ip::IpFamily family,
                                         const std::string& data, const int& timeout_ms,
                                         const qor_pos_ip::IpJob::Send& send) {
    // The late replies of the last send end here, each with its log line;
    // an answer half in ends on its own.
    qor_pos_ip::ip_job().cut_settled_late_replies();
    // A listener that no wait took is this send's to replace; what reached
    // it is read aside.
    {
        qor_pos_ip::LateConnections left;
        qor_pos_ip::ip_job().close_pending_listener(left);
        left.hand_over(*this);
    }
    {
        qor_pos_ip::SendInProgress sending;
        qor_pos_ip::WorkerThreadMark part_of_the_job;
        // The reply port listens before the request goes out: a terminal that
        // answers at once finds its connection queued for the wait.
        if (!open_reply_listener(family)) {
            return;
        }
        on_logging("Connecting to " + address);
        qor_pos_ip::SocketHandle fd = qor_pos_ip::NO_SOCKET;
        const int opened = qor_pos_ip::open_stream_socket(family, fd);
        qor_pos_ip::ip_job().keep_client_descriptor(fd);
        if (opened != 0) {
            log_cause("socket", qor_pos_ip::cause_text(opened));
            on_operation_error(err::OPEN_SOCKET_ERROR, "Connection error. [socket() client_fd = -1]");
            close_failed_send(*this);
            return;
        }
        qor_pos_ip::SocketAddress terminal;
        const int converted = qor_pos_ip::make_socket_address(family, address, POS_TERMINAL_PORT, terminal);
        if (converted < 1) {
            on_operation_error(err::OPEN_SOCKET_ERROR,
                               "Connection error. Please check your IP address again. [inet_pton() = " +
                                   std::to_string(converted) + "]");
            close_failed_send(*this);
            return;
        }
        const int connected = qor_pos_ip::connect_within(fd, terminal, CONNECT_BOUND, send.wake_up());
        // Once connected, a cancel no longer stops the send: it acts on the
        // wait that follows.
        const bool cancelled = connected == 0 ? !qor_pos_ip::ip_job().begin_writing_request()
                                              : qor_pos_ip::ip_job().send_cancel_requested();
        if (cancelled) {
            on_logging("Send cancelled before the request was written.");
            close_failed_send(*this);
            return;
        }
        if (connected < 0) {
            log_cause("connect", qor_pos_ip::cause_text(connected));
            on_operation_error(err::OPEN_SOCKET_ERROR,
                               "Connection error. Target device cannot be reached. [connect() = -1]");
            close_failed_send(*this);
            return;
        }
        const std::string frame = is_checksum_enabled() ? create_sign_message(data) : data;
        on_logging("Write data: " + frame);
        // The terminal cannot answer a request it has not seen: what is
        // queued for the reply port by now is late, and is read aside.
        qor_pos_ip::LateConnections late;
        late.take_queued();
        // The frame goes out as a C text: a NUL byte inside it ends it there.
        // All of it or nothing more: a frame cut short is never taken for sent.
        const int sent =
            qor_pos_ip::send_all_within(fd, frame.c_str(), std::strlen(frame.c_str()), qor_pos_request::write_bound());
        late.hand_over(*this, late_reply_hosts(terminal));
        if (sent != 0) {
            qor_pos_ip::discard_unsent_on_close(fd);
            log_cause("send", qor_pos_ip::cause_text(sent));
            on_operation_error(err::WRITE_SOCKET_ERROR, "Unable to write data.");
            close_failed_send(*this);
            return;
        }
        timeout = timeout_ms;
        address_family = qor_pos_ip::native_family(family);
        qor_pos_ip::ip_job().send_written(terminal, timeout_ms);
        on_logging("Waiting data from IP: " + address + " (timeout: " + std::to_string(timeout_ms) + " ms).");
        outcome.report_waiting();
        qor_pos_ip::ip_job().close_client_descriptor();
    }
    if (auto_read_response_after_sending) {
        read_response_with_thread();
    }
}

std::vector<qor_pos_ip::HostKey> PosIpAddressConnector::late_reply_hosts(
    const qor_pos_ip::SocketAddress& terminal) const {
    std::vector<qor_pos_ip::HostKey> hosts;
    qor_pos_ip::HostKey host{};
    if (qor_pos_ip::host_key_of(terminal, host)) {
        hosts.push_back(host);
    }
    // The terminal of the last successful send, if the address changed since:
    // its answer may still come.
    const qor_pos_ip::HostKey last = qor_pos_ip::ip_job().last_terminal();
    if (last != qor_pos_ip::HostKey{} && (hosts.empty() || last != hosts.front())) {
        hosts.push_back(last);
    }
    return hosts;
}

std::uint64_t PosIpAddressConnector::open_request() { return qor_pos_ip::ip_job().open_request(); }

bool PosIpAddressConnector::enter_wait(std::uint64_t number) { return qor_pos_ip::ip_job().enter_wait(number); }

bool PosIpAddressConnector::leave_wait(std::uint64_t number) { return qor_pos_ip::ip_job().leave_wait(number); }

void PosIpAddressConnector::stop_request(std::uint64_t number) {
    // A listener the stop closes before any wait took it may hold answers.
    qor_pos_ip::LateConnections left;
    qor_pos_ip::ip_job().stop_request_keeping_queued(number, left);
    left.hand_over(*this);
}

bool PosIpAddressConnector::wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline) {
    return qor_pos_ip::ip_job().wait_for_request_end(number, deadline);
}

bool PosIpAddressConnector::is_job_still_running() { return qor_pos_ip::ip_job().is_running(); }

void PosIpAddressConnector::wait_for_job_end(std::chrono::milliseconds bound) {
    qor_pos_ip::ip_job().wait_for_end(bound);
}

bool PosIpAddressConnector::is_send_in_progress() { return qor_pos_ip::ip_job().send_in_progress(); }

bool PosIpAddressConnector::wait_for_send_end(std::chrono::milliseconds bound) {
    return qor_pos_ip::ip_job().wait_for_send_end(bound);
}

void PosIpAddressConnector::end_late_replies() { qor_pos_ip::ip_job().cut_late_replies(); }

void PosIpAddressConnector::end_reads_aside() { end_late_replies(); }

}  // namespace qor
