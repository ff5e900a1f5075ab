// The USB connector's receiving half: the reply read on its thread under the
// time-out, verification, cancel, release.
#include <future>
#include <vector>

#include "usb/pos_usb_connector.h"
#include "usb/qor_pos_usb.h"
#include "usb/usb_job_control.h"
#include "usb/usb_module_state.h"
#include "usb/usb_send_control.h"

namespace qor {

PosUsbConnector::~PosUsbConnector() {
    try {
        release();
    } catch (...) {
        // Only the log callable can fail here; the job has been stopped already.
    }
}

void PosUsbConnector::read_response_with_thread() {
    const int timeout_ms = timeout;
    if (timeout_ms == 0) return;
    qor_pos_usb::run_reading_thread([this, timeout_ms] {
        try {
            read_reply(timeout_ms);
        } catch (...) {
            // read_reply catches its own failures; nothing may end the process.
        }
    });
}

void PosUsbConnector::read_response(const int& timeout_ms) {
    qor_pos_usb::is_cancelled = false;
    read_reply(timeout_ms);
}

void PosUsbConnector::read_reply(int timeout_ms) {
    std::shared_future<void> timer_done;
    bool timer_started = false;
    try {
        // The int is widened with its sign: a negative time-out fires at once.
        const auto delay = static_cast<unsigned long>(static_cast<long>(timeout_ms));
        timer_done = qor_pos_usb::start_timer(delay, [this](std::uint64_t generation) {
            on_timer_fired(generation);
        });
        timer_started = true;
    } catch (...) {
        report_read_failure();  // no thread for the timer: the read cannot be bounded
    }

    if (timer_started) {
        std::string reply;
        bool received = false;
        if (read_chunks(reply, received)) {
            try {
                if (qor_pos_usb::is_cancelled && !received) {
                    // A time-out reports itself from the timer thread; a cancel is not reported.
                } else if (!reply.empty()) {
                    verify_response(reply);
                } else {
                    report_read_failure();  // the port was closed or gone before any byte came
                }
            } catch (...) {
                // Verification or a callable failed: the read still ends the usual way.
            }
        }
    }
    qor_pos_usb::cancel_timer();
    qor_pos_usb::close_serial_port();
    // A fired time-out action has reported before the host's wait returns.
    if (timer_done.valid()) timer_done.wait();
}

bool PosUsbConnector::read_chunks(std::string& reply, bool& received) {
    std::vector<std::uint8_t> bytes;
    received = false;
    try {
        std::shared_ptr<qor_pos_usb::SerialLine> port = qor_pos_usb::current_serial_port();
        if (qor_pos_usb::is_cancelled || !port) return true;

        std::vector<std::uint8_t> chunk;
        bool previous_read_had_bytes = false;
        for (;;) {
            if (!port->is_open()) break;
            if (!received) {
                // Until the first byte, a window only watches the line: the
                // library's read would hold bytes that came late in it past
                // the time-out, out of the time-out action's sight.
                if (!port->wait_readable()) {
                    if (qor_pos_usb::is_cancelled) break;
                    port = qor_pos_usb::current_serial_port();
                    if (!port) break;
                    continue;
                }
                if (!qor_pos_usb::begin_reply()) break;  // timed out or cancelled first
            }
            chunk.clear();
            const std::size_t count = port->read(chunk, qor_pos_usb::read_chunk_bytes);
            if (count == 0) {
                if (previous_read_had_bytes) break;  // the line fell quiet: the reply is complete
                if (!received) qor_pos_usb::reply_did_not_begin();
                if (qor_pos_usb::is_cancelled) break;
            } else {
                // The time-out bounds only the wait for the reply's first byte.
                if (!received) qor_pos_usb::cancel_timer();
                bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                on_logging("Received data: " + std::string(chunk.begin(), chunk.end()));
                received = true;
                if (qor_pos_usb::is_cancelled) break;
            }
            previous_read_had_bytes = count != 0;
            port = qor_pos_usb::current_serial_port();
            if (!port) break;
        }
    } catch (...) {
        // The port failed (an unplugged adapter) or the log callable did:
        // what was read is dropped.
        log_caught_cause("read");
        report_read_failure();
        qor_pos_usb::cancel_timer();
        return false;
    }
    reply.assign(bytes.begin(), bytes.end());
    return true;
}

void PosUsbConnector::report_read_failure() noexcept {
    try {
        on_operation_error(err::READ_SERIAL_PORT_ERROR, "Unable to read data.");
    } catch (...) {
    }
}

void PosUsbConnector::on_timer_fired(std::uint64_t generation) {
    // A reply whose first bytes are on the line by now is read, not timed out.
    if (!qor_pos_usb::time_out_unless_reply_begun(generation)) return;
    // The reading thread notices the flag within one read window and disposes
    // of the timer; report only then.
    qor_pos_usb::wait_until_timer_disposed(generation);
    try {
        on_operation_timeout();
    } catch (...) {
        // Nothing may leave the timer thread.
    }
}

void PosUsbConnector::cancel_waiting_pos_terminal() {
    on_logging(LOG_DIVIDER);
    // A send still draining writes nothing; one that has written goes on to
    // its wait, which this cancel (or the binding) ends.
    qor_pos_usb::cancel_unwritten_send();
    qor_pos_usb::is_cancelled = true;
    qor_pos_usb::cancel_timer();
    on_logging("Cancel waiting POS terminal...");
}

void PosUsbConnector::release() {
    qor_pos_usb::cancel_timer();
    // A running read is stopped and waited for before its port is closed.
    qor_pos_usb::cancel_reading_thread_and_close_serial_port();
    outcome.clear();
    remove_log_callback();
}

}  // namespace qor
