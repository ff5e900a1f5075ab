#pragma once
// The connector that reaches the terminal over its USB serial adapter. The job
// state (port, cancel flags, timer, reading thread) is the process's one
// qor_pos_usb::UsbJob (usb/usb_job.h), not the connector's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "connector/base_pos_connector.h"

namespace qor {

class PosUsbConnector : public BasePosConnector {
public:
    explicit PosUsbConnector(std::string key);
    ~PosUsbConnector() override;

    void send_transaction(std::string request, int timeout) override;
    void cancel_waiting_pos_terminal() override;
    void release() override;
    void read_response_with_thread() override;
    std::uint64_t open_request() override;
    bool enter_wait(std::uint64_t number) override;
    bool leave_wait(std::uint64_t number) override;
    void stop_request(std::uint64_t number) override;
    bool wait_for_request_end(std::uint64_t number, std::chrono::steady_clock::time_point deadline) override;

    void init(const WaitingResponseCallback& waiting, const ReceivedResponseCallback& received,
              const OperationTimeoutCallback& timed_out, const OperationErrorCallback& error, std::string port_name);
    void read_response(const int& timeout);

    // True while the job's timer is pending or a reading thread exists.
    static bool is_job_still_running();
    // Returns once no job is running, or after at most `bound`.
    static void wait_for_job_end(std::chrono::milliseconds bound);
    // True from the start of send_transaction until it returns.
    static bool is_send_in_progress();
    // Waits at most `bound` for no send to be in progress; true once none is.
    static bool wait_for_send_end(std::chrono::milliseconds bound);

private:
    // The read itself, without clearing is_cancelled (the reading thread's
    // starter has done that).
    void read_reply(int timeout);
    enum class ReplyEnd {
        taken,          // the line fell quiet, the read was stopped or cut after 30 s: check it
        too_large,      // past the reply size cap: no check, reported as a failed one
        failed,         // the port failed; reported already
        cut_by_cancel,  // still coming at the cancel's bound: no check, no report
    };
    // The read loop: the bytes of one reply, and whether any arrived.
    ReplyEnd read_chunks(std::string& reply, bool& received);
    // Makes the timer that bounds the wait for a reply's first byte; false,
    // with the read failure reported, when it cannot be made.
    bool start_reply_timer(unsigned long delay, std::chrono::steady_clock::time_point deadline);
    // Reports what one read ended with; true when all it held were verified
    // answers lacking the request's reference (handed over as late ones).
    bool held_only_late_answers(ReplyEnd end, const std::string& reply, bool received);
    // Logs and hands over one answer as a late one when it is signed,
    // verified and either lacks the request's reference or comes once the
    // request has its outcome (`answered`); false otherwise.
    bool hand_over_if_late(const std::string& piece, bool answered);
    // After late answers: the wait goes on, under a timer for what is left
    // until `deadline`, or has timed out (false, reported).
    bool wait_for_next_reply(std::chrono::steady_clock::time_point deadline);
    // The time-out action, on the thread of timer number `generation`: waits
    // on (re-arms) until `deadline`, then times the read out.
    void on_timer_fired(std::uint64_t generation, std::chrono::steady_clock::time_point deadline);
    // Reports "Unable to read data."; a failure of the report itself is dropped.
    void report_read_failure() noexcept;
    std::string current_port_name() const;
    // Logs and hands the signed, verified answers among what the drain found
    // to the late-answer callable.
    void hand_over_drained(const std::string& stale);

    // When the last cancel was made: a reply that has begun gets until
    // CANCEL_REPLY_BOUND after it to arrive.
    std::chrono::steady_clock::time_point last_cancel_time() const;
    std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};

    // init may run while a job reads the port name on another thread.
    mutable std::mutex port_name_mutex;
    std::string port_name;
};

}  // namespace qor
