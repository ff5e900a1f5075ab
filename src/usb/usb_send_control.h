#pragma once
// The sending half of a USB job as other threads see it: whether a send is
// running, a cancel that stops it before its request goes out, and waiting
// for it to end.

#include <chrono>
#include <cstdint>

#include "connector/base_pos_connector.h"

namespace qor_pos_usb {

// Marks one send_transaction as running for its lifetime, with a cancel
// state of its own (cleared when it starts).
class SendScope {
public:
    // Takes the connector's number of the request; a send abandoned before
    // it got here (checked under the module lock) starts cancelled.
    explicit SendScope(const qor::BasePosConnector& connector);
    ~SendScope();
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;
};

// A cancel from another thread: stops a running send that has not begun to
// write its request. Returns whether there was one.
bool cancel_unwritten_send();
// The same for the send of request `number` only.
bool cancel_unwritten_send(std::uint64_t number);

// The running send has been cancelled (the drain asks after every window).
bool send_cancel_requested();

// The send is about to write: false when it was cancelled first; otherwise
// later cancels no longer stop the send (they stop the wait, as always).
bool begin_writing_request();

bool send_in_progress();

// Waits at most `bound` for no send to be running; true once none is.
bool wait_for_send_end(std::chrono::milliseconds bound);

}  // namespace qor_pos_usb
