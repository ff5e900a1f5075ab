#pragma once
// The connector that reaches the terminal over TCP/IP: the request goes to the
// terminal's port 9002, the reply comes back on a connection to our port 9005.
// The job state (descriptors, cancel flag, timer, reading thread) lives in
// qor_pos_ip::ip_job() (ip_job.h), one copy per process.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/base_pos_connector.h"
#include "ip/ip_job.h"
#include "ip/socket_address.h"
#include "ip/socket_io.h"

namespace qor {

class PosIpAddressConnector : public BasePosConnector {
public:
    static constexpr int POS_TERMINAL_PORT = 9002;
    static constexpr int RESPONSE_PORT = 9005;

    PosIpAddressConnector(std::string ip_address, std::string key);
    ~PosIpAddressConnector() override;

    void send_transaction(std::string request, int timeout) override;
    void cancel_waiting_pos_terminal() override;
    void release() override;
    void read_response_with_thread() override;
    void end_reads_aside() override;
    std::uint64_t open_request() override;
    bool enter_wait(std::uint64_t number) override;
    bool leave_wait(std::uint64_t number) override;
    void stop_request(std::uint64_t number) override;
    bool wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline) override;

    void init(const WaitingResponseCallback& waiting, const ReceivedResponseCallback& received,
              const OperationTimeoutCallback& timed_out, const OperationErrorCallback& error);
    void update_ip_address(std::string ip_address);
    void on_invalid_ip_address();
    void on_connection_error(const std::string& message);

    // True while the job's timer is pending or a reading thread exists.
    static bool is_job_still_running();
    // Returns once no job is running, or after at most `bound`.
    static void wait_for_job_end(std::chrono::milliseconds bound);
    // True from the start of send_transaction until it returns.
    static bool is_send_in_progress();
    // True once no send is in progress; false when `bound` passed first.
    static bool wait_for_send_end(std::chrono::milliseconds bound);
    // Ends the reads of late replies now, each logging its line through the
    // connector that took it. The next send and release do it as well; a
    // caller that detaches the log before release calls this first.
    static void end_late_replies();

private:
    // The send proper, to the address send_transaction read and checked
    // once, of the family it found; despite its name it is the send on
    // Windows as well.
    void send_on_unix(const std::string& address, qor_pos_ip::IpFamily family, const std::string& data,
                      const int& timeout, const qor_pos_ip::IpJob::Send& send);
    void report_invalid_address(const std::string& address);
    // The peers whose connections, queued before the request is written, are
    // read as late replies: the request's terminal and the last successful
    // send's.
    std::vector<qor_pos_ip::HostKey> late_reply_hosts(const qor_pos_ip::SocketAddress& terminal) const;
    // Opens server_fd on RESPONSE_PORT (socket, bind, listen); on a failure
    // reports it (unless the send was cancelled) and closes the descriptors.
    bool open_reply_listener(qor_pos_ip::IpFamily family);
    // Whether a cancel stopped the send; logs it when it did.
    bool send_cancelled();
    void read_response_on_unix(const int& timeout, qor_pos_ip::SocketHandle listening,
                               const std::shared_ptr<qor_pos_ip::ReplyWait>& wait);
    std::string current_ip_address() const;

    mutable std::mutex members_mutex;  // ip_address
    std::string ip_address;
    std::atomic<int> address_family{0};
};

}  // namespace qor
