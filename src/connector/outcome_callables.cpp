// The outcome callables: replaced under the lock, called on copies.
#include "connector/outcome_callables.h"

namespace qor {

void OutcomeCallables::init(const WaitingResponseCallback& waiting, const ReceivedResponseCallback& received,
                            const OperationTimeoutCallback& timed_out, const OperationErrorCallback& error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (waiting) waiting_response_callback = waiting;
    if (received) received_response_callback = received;
    if (timed_out) operation_timeout_callback = timed_out;
    if (error) operation_error_callback = error;
}

void OutcomeCallables::set_late(const LateReplyCallback& late) {
    std::lock_guard<std::mutex> lock(mutex);
    if (late) late_reply_callback = late;
}

void OutcomeCallables::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    waiting_response_callback = nullptr;
    received_response_callback = nullptr;
    operation_timeout_callback = nullptr;
    operation_error_callback = nullptr;
    late_reply_callback = nullptr;
}

void OutcomeCallables::report_waiting() const {
    // The copy is tested as well as called: after clear it is empty, and calling an empty
    // std::function throws.
    if (const auto callback = copy_of(waiting_response_callback)) callback();
}

void OutcomeCallables::report_received(const std::string& response) const {
    if (const auto callback = copy_of(received_response_callback)) callback(response);
}

void OutcomeCallables::report_timeout() const {
    if (const auto callback = copy_of(operation_timeout_callback)) callback();
}

void OutcomeCallables::report_error(const PosConnectorException& error) const {
    if (const auto callback = copy_of(operation_error_callback)) callback(error);
}

void OutcomeCallables::report_late(const std::string& answer) const {
    if (const auto callback = copy_of(late_reply_callback)) callback(answer);
}

}  // namespace qor
