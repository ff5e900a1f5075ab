#include "recording_terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "simulator_messages.h"

namespace reliability {

namespace {

// Long enough for a sanitizer build's slowest step; a side that gives up
// abandons the steps, so nothing waits this long after a failure.
constexpr std::chrono::seconds STEP_BOUND{30};
// A held request gets through at its sender's next SYN, a second or three later.
constexpr std::chrono::seconds REQUEST_BOUND{30};
// How long the kept-open connection stays open once the cancel is being
// called: the cancel has noted its request by then.
constexpr std::chrono::milliseconds CLOSE_AFTER_CANCEL{20};

}  // namespace

const char* name_of(Kind kind) {
    switch (kind) {
    case Kind::in_time: return "in time";
    case Kind::wrong_signature: return "wrong signature";
    case Kind::kept_open_cancel: return "kept open, cancelled";
    case Kind::time_out: return "time-out";
    case Kind::late_after_time_out: return "late after a time-out";
    case Kind::late_after_cancel: return "late after a cancel";
    }
    return "?";
}

// ---- Steps ----------------------------------------------------------------------

void Steps::post(long ref, Step step) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        posted.insert({ref, step});
    }
    changed.notify_all();
}

bool Steps::await(long ref, Step step, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, bound, [&] { return abandoned || posted.count({ref, step}) > 0; });
    return !abandoned && posted.count({ref, step}) > 0;
}

bool Steps::is_abandoned() {
    std::lock_guard<std::mutex> lock(mutex);
    return abandoned;
}

void Steps::abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned = true;
    }
    changed.notify_all();
}

// ---- The record -----------------------------------------------------------------

std::string describe(const TerminalRecord& r) {
    std::ostringstream out;
    if (!r.taken) return "never taken";
    out << "took " << r.request << (r.request_signed ? "" : " (bad checksum)");
    if (!r.answer.empty()) {
        out << "; answered " << r.answer << (r.answer_valid ? "" : " (signed with another key)")
            << (r.kept_open ? " on a connection kept open until the cancel" : "");
    } else {
        out << "; sent nothing while the host waited";
    }
    if (r.late) {
        out << "; late answer " << r.late_frame << (r.late_valid ? "" : " (signed with another key)") << ", "
            << r.late_refused << " connect(s) refused, " << (r.late_retried ? "retried" : "not retried") << ", "
            << (r.late_connected ? "connected" : "never connected")
            << (r.late_before_next_write ? " before the next request was written" : "")
            << (r.hold_failed || (r.late_retried && r.late_connected && !r.next_request_held)
                    ? " (the next request could not be held off)"
                    : "");
    }
    return out.str();
}

long ref_in(const std::string& text) {
    const std::string marker = "\"ref\":";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    const long ref = std::strtol(text.c_str() + at + marker.size(), &end, 10);
    return (end != nullptr && *end == ',') ? ref : -1;
}

std::string answer_body(long ref, Kind kind) {
    return "{\"ref\":" + std::to_string(ref) + ",\"status\":\"APPROVED\",\"answer\":\"" + name_of(kind) + "\"}";
}

std::string late_body(long ref) {
    return "{\"ref\":" + std::to_string(ref) + ",\"status\":\"APPROVED\",\"answer\":\"late\"}";
}

// ---- RecordingTerminal ----------------------------------------------------------

RecordingTerminal::RecordingTerminal(std::vector<RoundPlan> plan, std::string key, std::string wrong_key, Steps& steps,
                                     std::function<void(long)> during_next_send)
    : plan(std::move(plan)),
      key(std::move(key)),
      wrong_key(std::move(wrong_key)),
      steps(steps),
      during_next_send(std::move(during_next_send)),
      terminal("127.0.0.1", 0) {}

RecordingTerminal::~RecordingTerminal() { join(); }

void RecordingTerminal::start() {
    terminal.play([this](HandTerminal& t) { play(t); });
}

void RecordingTerminal::join() { terminal.join(); }

TerminalRecord RecordingTerminal::record(long ref) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = records.find(ref);
    return found == records.end() ? TerminalRecord{} : found->second;
}

std::vector<std::string> RecordingTerminal::strays() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stray_frames;
}

std::vector<std::string> RecordingTerminal::troubles() const {
    std::lock_guard<std::mutex> lock(mutex);
    return trouble_list;
}

void RecordingTerminal::update(long ref, const std::function<void(TerminalRecord&)>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    change(records[ref]);
}

void RecordingTerminal::trouble(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    trouble_list.push_back(what);
}

void RecordingTerminal::play(HandTerminal& t) {
    const long rounds = static_cast<long>(plan.size());
    steps.post(1, Step::ready);
    for (long ref = 1; ref <= rounds;) {
        // Watched in slices, so that a host that gave up is not waited for long.
        const auto give_up = std::chrono::steady_clock::now() + REQUEST_BOUND;
        bool waiting = false;
        while (!waiting && !steps.is_abandoned() && std::chrono::steady_clock::now() < give_up)
            waiting = t.request_waiting(std::chrono::milliseconds(200));
        if (steps.is_abandoned()) return;
        const std::string frame = waiting ? t.take_request() : "";
        if (frame.empty()) {
            trouble("request " + std::to_string(ref) + " never came");
            steps.abandon();
            return;
        }
        const qor_sim::CheckedRequest checked = qor_sim::check_request(frame, key);
        if (ref_in(checked.request) != ref) {
            // Not the request the host is on: nothing else may be sent.
            std::lock_guard<std::mutex> lock(mutex);
            stray_frames.push_back(frame);
            continue;
        }
        const RoundPlan& step = plan[static_cast<std::size_t>(ref - 1)];
        update(ref, [&](TerminalRecord& r) {
            r.taken = true;
            r.request = checked.request;
            r.request_signed = checked.signature_valid;
        });
        bool next_ready = false;
        switch (step.kind) {
        case Kind::in_time:
        case Kind::wrong_signature:
        case Kind::kept_open_cancel: answer(t, ref, step); break;
        case Kind::time_out:
            steps.post(ref, Step::taken);
            steps.await(ref, Step::wait_returned, STEP_BOUND);
            break;
        case Kind::late_after_time_out:
        case Kind::late_after_cancel:
            steps.post(ref, Step::taken);
            if (steps.await(ref, Step::wait_returned, STEP_BOUND)) next_ready = answer_late(t, ref, step);
            break;
        }
        if (!next_ready) steps.post(ref + 1, Step::ready);
        ++ref;
    }
}

void RecordingTerminal::answer(HandTerminal& t, long ref, const RoundPlan& step) {
    const std::string body = answer_body(ref, step.kind);
    const bool valid = step.kind != Kind::wrong_signature;
    const bool kept_open = step.kind == Kind::kept_open_cancel;
    // Recorded before it goes out: the host reads the record once its wait
    // has returned.
    update(ref, [&](TerminalRecord& r) {
        r.answer = body;
        r.answer_valid = valid;
        r.kept_open = kept_open;
    });
    steps.post(ref, Step::taken);
    // The host's second sender tries while this request is surely in flight.
    if (!steps.await(ref, Step::intruded, STEP_BOUND)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));  // the planned lateness
    const int fd = t.connect_reply(std::chrono::seconds(10));
    if (fd < 0) {
        trouble("the reply connection for request " + std::to_string(ref) + " was never accepted");
        return;
    }
    HandTerminal::send_all(fd, qor_sim::sign(body, valid ? key : wrong_key));
    if (kept_open && steps.await(ref, Step::cancelling, STEP_BOUND)) std::this_thread::sleep_for(CLOSE_AFTER_CANCEL);
    close(fd);
}

bool RecordingTerminal::answer_late(HandTerminal& t, long ref, const RoundPlan& step) {
    const std::string frame = qor_sim::sign(late_body(ref), step.late_valid ? key : wrong_key);
    update(ref, [&](TerminalRecord& r) {
        r.late = true;
        r.late_frame = frame;
        r.late_valid = step.late_valid;
        r.late_retried = step.retry;
    });
    // One try now that the host's wait has ended: the library listens only
    // while a request of its own is out.
    int fd = t.connect_reply(std::chrono::milliseconds(0));
    bool posted_ready = false;
    bool before_next_write = false;
    bool held = false;
    if (fd < 0) {
        update(ref, [](TerminalRecord& r) { r.late_refused = 1; });
        if (!step.retry) return false;
        // Retried until the next send listens; that send is held off before
        // its connect completes, so this connection is queued before the
        // next request's first byte can be written.
        held = t.hold_requests();
        if (!held) {
            // Sent now, it could meet the next request after its first byte
            // and be its reply: the record could not tell.
            t.release_requests();
            update(ref, [](TerminalRecord& r) { r.hold_failed = true; });
            trouble("the request after " + std::to_string(ref) + " could not be held off");
            return false;
        }
        steps.post(ref + 1, Step::ready);
        posted_ready = true;
        fd = t.connect_reply(REQUEST_BOUND);
        if (fd < 0) trouble("the late answer to " + std::to_string(ref) + " never got in before the next request");
        before_next_write = held && fd >= 0;
        if (fd >= 0 && during_next_send) during_next_send(ref + 1);
    }
    if (fd >= 0) {
        HandTerminal::send_all(fd, frame);
        close(fd);
    }
    if (held && !t.release_requests()) {
        held = false;
        before_next_write = false;
    }
    update(ref, [&](TerminalRecord& r) {
        r.late_connected = fd >= 0;
        r.late_before_next_write = before_next_write;
        r.next_request_held = held;
    });
    return posted_ready;
}

}  // namespace reliability
