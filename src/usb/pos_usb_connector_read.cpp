// The USB connector's receiving half: the reply read on its thread under the
// time-out, verification, cancel. The rest of the class is pos_usb_connector.cpp.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "connector/base_pos_connector.h"
#include "usb/pos_usb_connector.h"
#include "usb/reply_frames.h"
#include "usb/usb_job.h"
#include "usb/usb_read_limits.h"

namespace qor {

void PosUsbConnector::read_response_with_thread() {
    const int timeout_ms = timeout;
    if (timeout_ms == 0) return;
    qor_pos_usb::usb_job().start_wait([this, timeout_ms] {
        try {
            read_reply(timeout_ms);
        } catch (...) {
            // read_reply catches its own failures; nothing may end the process.
        }
    });
}

void PosUsbConnector::read_response(const int& timeout_ms) {
    qor_pos_usb::usb_job().reset_stop_flags();
    read_reply(timeout_ms);
}

namespace {

using Clock = std::chrono::steady_clock;

// What is left of a wait until `deadline`, rounded up to the timer's 10 ms
// steps: a timer of it fires no earlier than the deadline.
unsigned long rest_in_timer_steps(Clock::time_point deadline, Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<unsigned long>((left + 9) / 10 * 10);
}

}  // namespace

void PosUsbConnector::read_reply(int timeout_ms) {
    qor_pos_usb::UsbJob& job = qor_pos_usb::usb_job();
    // The timer ticks in tenths of its delay and so may fire early (at once
    // below 10 ms); the action re-arms until this deadline has come.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The int is widened with its sign: a negative time-out fires at once.
    bool waiting = start_reply_timer(static_cast<unsigned long>(static_cast<long>(timeout_ms)), deadline);
    while (waiting) {
        std::string reply;
        bool received = false;
        const ReplyEnd end = read_chunks(reply, received);
        waiting = false;
        try {
            // Late answers only: the request's own reply may still come,
            // within what is left of the time-out.
            waiting =
                held_only_late_answers(end, reply, received) && !job.wait_cancelled() && wait_for_next_reply(deadline);
        } catch (...) {
            // Verification or a callable failed: the read still ends the usual way.
        }
    }
    // On every way out: timer disposed of, port closed, and a fired time-out
    // action has reported before the host's wait returns.
    job.reap();
}

bool PosUsbConnector::start_reply_timer(unsigned long delay, Clock::time_point deadline) {
    try {
        qor_pos_usb::usb_job().start_timer(
            delay, [this, deadline](std::uint64_t generation) { on_timer_fired(generation, deadline); });
        return true;
    } catch (...) {
        report_read_failure();  // no thread for the timer: the read cannot be bounded
        return false;
    }
}

bool PosUsbConnector::held_only_late_answers(ReplyEnd end, const std::string& reply, bool received) {
    if (end == ReplyEnd::too_large) {
        // Not checked: what came is no reply this library takes.
        on_operation_error(err::INVALID_HASH, "Invalid hash.");
        return false;
    }
    if (end == ReplyEnd::failed) return false;  // reported by read_chunks
    if (end == ReplyEnd::cut_by_cancel) {
        // Neither a reply nor a failure: the terminal may have answered.
        on_logging(qor_pos_reply::CANCEL_CUT_LINE);
        return false;
    }
    // A time-out reports itself from the timer thread; a cancel is not reported.
    if (qor_pos_usb::usb_job().wait_cancelled() && !received) return false;
    if (reply.empty()) {
        report_read_failure();  // the port was closed or gone before any byte came
        return false;
    }
    if (request_reference().empty()) {
        verify_response(reply);
        return false;
    }
    // With a reference named, answers that lack it are handed over as late
    // ones; the first that is none is this request's outcome, and every
    // signed answer after it (a second copy of the reply, say) is late too.
    bool answered = false;
    for (const std::string& piece : qor_pos_usb::split_at_signed_replies(reply)) {
        if (hand_over_if_late(piece, answered) || answered) continue;
        verify_response(piece);
        answered = true;
    }
    return !answered;
}

bool PosUsbConnector::hand_over_if_late(const std::string& piece, bool answered) {
    const std::optional<std::string> verified = checked_reply(piece);
    if (!verified || !is_signed_body(*verified) || (!answered && is_own_reply(*verified))) return false;
    on_logging(late_reply_line(true, piece));
    on_late_reply(*verified);
    return true;
}

bool PosUsbConnector::wait_for_next_reply(Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
        on_operation_timeout();
        return false;
    }
    return start_reply_timer(rest_in_timer_steps(deadline, now), deadline);
}

PosUsbConnector::ReplyEnd PosUsbConnector::read_chunks(std::string& reply, bool& received) {
    qor_pos_usb::UsbJob& job = qor_pos_usb::usb_job();
    std::vector<std::uint8_t> bytes;
    received = false;
    const Clock::time_point read_started_at = Clock::now();
    try {
        std::shared_ptr<qor_pos_usb::SerialLine> port = job.current_serial_port();
        if (job.wait_cancelled() || !port) return ReplyEnd::taken;

        std::vector<std::uint8_t> chunk;
        bool previous_read_had_bytes = false;
        Clock::time_point first_byte_at;
        // Set when the read first sees a cancel after the reply has begun:
        // the cancel's bound, counted from the cancel itself.
        std::optional<Clock::time_point> cut_at;
        for (;;) {
            if (!port->is_open()) break;
            if (!received) {
                // Until the first byte, a window only watches the line: the
                // library's read would hold bytes that came late in it past
                // the time-out, out of the time-out action's sight.
                if (!port->wait_readable()) {
                    if (job.wait_cancelled()) break;
                    port = job.current_serial_port();
                    if (!port) break;
                    continue;
                }
                if (!job.begin_reply()) break;  // timed out or cancelled first
                first_byte_at = Clock::now();
            }
            chunk.clear();
            // One byte past the size bound tells a reply that is too large.
            const std::size_t room = qor_pos_reply::REPLY_SIZE_CAP + 1 - bytes.size();
            const std::size_t count = port->read(chunk, std::min(qor_pos_usb::read_chunk_bytes, room));
            if (count == 0) {
                if (previous_read_had_bytes) break;  // the line fell quiet: the reply is complete
                if (!received) job.reply_did_not_begin();
                if (job.wait_cancelled()) break;
            } else {
                // The time-out bounds only the wait for the reply's first byte.
                if (!received) job.cancel_timer();
                bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                on_logging("Received data: " + std::string(chunk.begin(), chunk.end()));
                received = true;
                if (bytes.size() > qor_pos_reply::REPLY_SIZE_CAP) {
                    // The rest stays on the line for the next send's drain.
                    on_logging(qor_pos_reply::size_cut_line());
                    return ReplyEnd::too_large;
                }
                if (job.wait_released()) break;
                // A reply that has begun ends as it would have without a
                // cancel: once what has come passes the check (anything more
                // could only be blanks), or the line falls quiet. One still
                // coming, unchecked, at the cancel's bound is cut.
                if (job.wait_cancelled()) {
                    if (!cut_at) {
                        cut_at = std::max(last_cancel_time(), read_started_at) + qor_pos_reply::CANCEL_REPLY_BOUND;
                    }
                    if (checked_reply(std::string(bytes.begin(), bytes.end()))) break;
                    if (Clock::now() >= *cut_at) return ReplyEnd::cut_by_cancel;
                }
                if (Clock::now() - first_byte_at >= qor_pos_reply::reply_time_cap()) {
                    on_logging(qor_pos_reply::time_cut_line());
                    break;
                }
            }
            previous_read_had_bytes = count != 0;
            port = job.current_serial_port();
            if (!port) break;
        }
    } catch (...) {
        // The port failed (an unplugged adapter) or the log callable did:
        // what was read is dropped.
        log_caught_cause("read");
        report_read_failure();
        job.cancel_timer();
        return ReplyEnd::failed;
    }
    reply.assign(bytes.begin(), bytes.end());
    return ReplyEnd::taken;
}

void PosUsbConnector::report_read_failure() noexcept {
    try {
        on_operation_error(err::READ_SERIAL_PORT_ERROR, "Unable to read data.");
    } catch (...) {
    }
}

void PosUsbConnector::on_timer_fired(std::uint64_t generation, std::chrono::steady_clock::time_point deadline) {
    qor_pos_usb::UsbJob& job = qor_pos_usb::usb_job();
    const auto now = Clock::now();
    if (now < deadline) {
        try {
            const auto action = [this, deadline](std::uint64_t next) { on_timer_fired(next, deadline); };
            job.rearm_timer(generation, rest_in_timer_steps(deadline, now), action);
            return;  // re-armed, or the read has ended meanwhile
        } catch (...) {
            // No thread for the rest of the wait: time out now rather than never.
        }
    }
    // A reply whose first bytes are on the line by now is read, not timed out.
    if (!job.time_out_unless_reply_begun(generation)) return;
    // The reading thread notices the flag within one read window and disposes
    // of the timer; report only then.
    job.wait_until_timer_disposed(generation);
    try {
        on_operation_timeout();
    } catch (...) {
        // Nothing may leave the timer thread.
    }
}

Clock::time_point PosUsbConnector::last_cancel_time() const {
    return Clock::time_point(Clock::duration(cancelled_at.load()));
}

void PosUsbConnector::cancel_waiting_pos_terminal() {
    // Stored before the job sees the cancel: a read that sees it finds the time.
    cancelled_at.store(Clock::now().time_since_epoch().count());
    on_logging(LOG_DIVIDER);
    // A send still draining writes nothing; one that has written goes on to
    // its wait, which this cancel (or the binding) ends.
    qor_pos_usb::usb_job().cancel();
    on_logging("Cancel waiting POS terminal...");
}

}  // namespace qor
