#pragma once
// The four callables through which a connector reports a request's outcome,
// held under their own lock: init and release may run on the host's thread
// while a worker thread reports, so each report copies the callable under the
// lock and calls the copy outside it.

#include <mutex>
#include <string>

#include "connector/connector_callbacks.h"

namespace qor {

class OutcomeCallables {
public:
    // A non-empty callable replaces the stored one; an empty one keeps it, so
    // that only clear empties them.
    void init(const WaitingResponseCallback& waiting, const ReceivedResponseCallback& received,
              const OperationTimeoutCallback& timed_out, const OperationErrorCallback& error);
    // Replaces the late-answer callable (an empty one keeps it); clear empties it.
    void set_late(const LateReplyCallback& late);
    void clear();

    // Each calls the stored callable, if there is one.
    void report_waiting() const;
    void report_received(const std::string& response) const;
    void report_timeout() const;
    void report_error(const PosConnectorException& error) const;
    void report_late(const std::string& answer) const;

private:
    template <typename Callable>
    Callable copy_of(const Callable& callable) const {
        std::lock_guard<std::mutex> lock(mutex);
        return callable;
    }

    mutable std::mutex mutex;
    WaitingResponseCallback waiting_response_callback;
    ReceivedResponseCallback received_response_callback;
    OperationTimeoutCallback operation_timeout_callback;
    OperationErrorCallback operation_error_callback;
    LateReplyCallback late_reply_callback;
};

}  // namespace qor
