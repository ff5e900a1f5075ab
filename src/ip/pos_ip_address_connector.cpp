// The IP connector itself and the sending half of a job: address check, TCP
// connection to the terminal's port 9002, one write of the frame, close.

#include "ip/pos_ip_address_connector.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "foundation/qor_pos_sdk_util.h"
#include "ip/ip_descriptors.h"
#include "ip/ip_job_state.h"
#include "ip/qor_pos_ip.h"
#include "ip/socket_io.h"

namespace qor {

namespace {

constexpr std::chrono::seconds CONNECT_BOUND{10};
constexpr std::chrono::seconds SEND_BOUND{10};
constexpr int INVALID_IP_ADDRESS_ERROR = QOR_INVALID_IP_ADDRESS_ERROR;

// Sends in progress on this connector kind, so that a cancel can wait for a
// running send to end.
std::mutex send_mutex;
std::condition_variable send_ended;
int sends_running = 0;

class SendRunning {
public:
    SendRunning() {
        std::lock_guard<std::mutex> lock(send_mutex);
        ++sends_running;
    }
    ~SendRunning() {
        std::lock_guard<std::mutex> lock(send_mutex);
        if (--sends_running == 0) send_ended.notify_all();
    }
    SendRunning(const SendRunning&) = delete;
    SendRunning& operator=(const SendRunning&) = delete;
};

// Counts a send as in progress from before its socket exists until it has
// closed it, so that release waits for it and close_socket leaves client_fd
// to it.
class SendInProgress {
public:
    SendInProgress() {
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        ++qor_pos_ip::sends_in_progress;
    }
    ~SendInProgress() {
        std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
        --qor_pos_ip::sends_in_progress;
        qor_pos_ip::job_changed.notify_all();
    }
    SendInProgress(const SendInProgress&) = delete;
    SendInProgress& operator=(const SendInProgress&) = delete;
};

}  // namespace

PosIpAddressConnector::PosIpAddressConnector(std::string ip_address, std::string key)
    : BasePosConnector(std::move(key)), ip_address(std::move(ip_address)) {}

PosIpAddressConnector::~PosIpAddressConnector() { release(); }

void PosIpAddressConnector::init(const WaitingResponseCallback& waiting,
                                 const ReceivedResponseCallback& received,
                                 const OperationTimeoutCallback& timed_out,
                                 const OperationErrorCallback& error) {
    outcome.init(waiting, received, timed_out, error);
}

void PosIpAddressConnector::set_auto_read_response_after_sending(bool flag) {
    auto_read_response_after_sending = flag;
}

void PosIpAddressConnector::update_ip_address(std::string address) {
    std::lock_guard<std::mutex> lock(members_mutex);
    ip_address = std::move(address);
}

std::string PosIpAddressConnector::current_ip_address() const {
    std::lock_guard<std::mutex> lock(members_mutex);
    return ip_address;
}

void PosIpAddressConnector::on_operation_error(const int& code, const std::string& message) {
    const PosConnectorException error(code, message);
    on_logging(error.get_full_message());
    outcome.report_error(error);
}

void PosIpAddressConnector::on_invalid_ip_address() {
    on_operation_error(INVALID_IP_ADDRESS_ERROR, "Invalid IP address: " + current_ip_address());
}

void PosIpAddressConnector::on_connection_error(const std::string& message) {
    on_operation_error(err::OPEN_SOCKET_ERROR, message);
}

void PosIpAddressConnector::send_transaction(std::string request, int timeout_ms) {
    const SendRunning running;
    on_logging(LOG_DIVIDER);
    if (request.empty()) {
        on_operation_error(err::WRITE_SOCKET_ERROR, "Unable to write data.");
        return;
    }
    if (is_job_still_running()) {
        on_logging("Job is already running.");
        return;
    }
    const std::string address = current_ip_address();
    if (!qor_pos_ip::is_ip_v4(address) && !qor_pos_ip::is_ip_v6(address)) {
        on_invalid_ip_address();
        return;
    }
    timeout = timeout_ms;
    // A wait may follow only a send that succeeds from here on.
    send_pending = false;
    if (!qor_pos_sdk_util::is_windows()) {
        send_on_unix(request, timeout_ms);
    }
}

void PosIpAddressConnector::send_on_unix(const std::string& data, const int& timeout_ms) {
    const std::string address = current_ip_address();
    int family = 0;
    if (qor_pos_ip::is_ip_v4(address)) {
        family = AF_INET;
    } else if (qor_pos_ip::is_ip_v6(address)) {
        family = AF_INET6;
    } else {
        on_invalid_ip_address();
        return;
    }
    on_logging("Connecting to " + address);
    {
        SendInProgress sending;
        qor_pos_ip::WorkerThreadMark part_of_the_job;
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        qor_pos_ip::client_fd = fd;
        if (fd < 0) {
            on_operation_error(err::OPEN_SOCKET_ERROR,
                               "Connection error. [socket() client_fd = " + std::to_string(fd) + "]");
            qor_pos_ip::close_send_descriptors();
            return;
        }
        qor_pos_ip::SocketAddress terminal;
        const int converted =
            qor_pos_ip::make_socket_address(family, address, POS_TERMINAL_PORT, terminal);
        if (converted < 1) {
            on_operation_error(err::OPEN_SOCKET_ERROR,
                               "Connection error. Please check your IP address again. [inet_pton() = " +
                                   std::to_string(converted) + "]");
            qor_pos_ip::close_send_descriptors();
            return;
        }
        const int connected = qor_pos_ip::connect_within(fd, terminal, CONNECT_BOUND);
        if (connected < 0) {
            on_operation_error(err::OPEN_SOCKET_ERROR,
                               "Connection error. Target device cannot be reached. [connect() = " +
                                   std::to_string(connected) + "]");
            qor_pos_ip::close_send_descriptors();
            return;
        }
        const std::string frame = is_checksum_enabled() ? create_sign_message(data) : data;
        on_logging("Write data: " + frame);
        // The frame goes out as a C text: a NUL byte inside it ends it there.
        const ssize_t sent = qor_pos_ip::send_within(fd, frame.c_str(), std::strlen(frame.c_str()),
                                                     SEND_BOUND);
        if (sent <= 0) {
            on_operation_error(err::WRITE_SOCKET_ERROR, "Unable to write data.");
            qor_pos_ip::close_send_descriptors();
            return;
        }
        timeout = timeout_ms;
        address_family = family;
        {
            std::lock_guard<std::mutex> lock(members_mutex);
            qor_pos_ip::host_key_of(terminal.get(), terminal_host);
        }
        send_pending = true;
        on_logging("Waiting data from IP: " + address + " (timeout: " + std::to_string(timeout_ms) +
                   " ms).");
        outcome.report_waiting();
        qor_pos_ip::close_client_descriptor();
    }
    if (auto_read_response_after_sending) {
        read_response_with_thread();
    }
}

bool PosIpAddressConnector::is_job_still_running() {
    std::lock_guard<std::mutex> lock(qor_pos_ip::job_mutex);
    return qor_pos_ip::job_running_locked();
}

void PosIpAddressConnector::wait_for_job_end(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(qor_pos_ip::job_mutex);
    qor_pos_ip::job_changed.wait_for(lock, bound, [] { return !qor_pos_ip::job_running_locked(); });
}

bool PosIpAddressConnector::is_send_in_progress() {
    std::lock_guard<std::mutex> lock(send_mutex);
    return sends_running > 0;
}

bool PosIpAddressConnector::wait_for_send_end(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(send_mutex);
    return send_ended.wait_for(lock, bound, [] { return sends_running == 0; });
}

}  // namespace qor
