/*
 * Plays the terminal's end of the line on two threads: take_requests reads requests and writes the
 * immediate answers, while write_later writes those that come afterwards. The first hands work to
 * the second through a queue guarded by later_mutex. Both write through write_copy, whose
 * write_mutex keeps frames whole and spaced apart and which then reports the copy to the ledger.
 * stop() ends both loops, and the writer empties its queue before it returns.
 */
#include "usb_answering_terminal.h"

#include "signing.h"

namespace reliability {

namespace {

using namespace std::chrono_literals;

// Longer than the library's 300 ms read window: two answers never run into one frame.
constexpr auto FRAME_GAP = 450ms;
// The library writes a request in one go: this much silence ends it.
constexpr auto REQUEST_QUIET = 40ms;

}  // namespace

UsbAnsweringTerminal::UsbAnsweringTerminal(std::vector<SalePlan> plan, std::string key, std::string wrong_key,
                                           Steps& steps, TerminalLedger& ledger, qor_test::TerminalStandIn& line)
    : plan(std::move(plan)),
      key(std::move(key)),
      wrong_key(std::move(wrong_key)),
      steps(steps),
      ledger(ledger),
      line(line) {}

UsbAnsweringTerminal::~UsbAnsweringTerminal() { stop(); }

void UsbAnsweringTerminal::start() {
    later_thread = std::thread([this] { write_later(); });
    line.play([this](qor_test::TerminalStandIn& t) { take_requests(t); });
}

void UsbAnsweringTerminal::stop() {
    {
        std::lock_guard<std::mutex> lock(later_mutex);
        stopping = true;
    }
    later_changed.notify_all();
    if (later_thread.joinable()) later_thread.join();
    line.join();
}

// An entry leaves the queue before it is written, so an empty queue alone proves nothing: busy
// covers the copy in hand. False means the bound ran out first.
bool UsbAnsweringTerminal::await_copies_written(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(later_mutex);
    return later_changed.wait_for(lock, bound, [this] { return queue.empty() && !busy; });
}

void UsbAnsweringTerminal::take_requests(qor_test::TerminalStandIn& t) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(later_mutex);
            if (stopping) return;
        }
        const std::string frame = t.receive(200ms, REQUEST_QUIET);
        if (frame.empty()) continue;
        // References count from 1, so reference 3 takes plan[2]. A negative result is skipped
        // before it can be used as an index.
        const long ref = ledger.note_request(frame, key, static_cast<long>(plan.size()));
        if (ref < 0) continue;
        const SalePlan& step = plan[static_cast<std::size_t>(ref - 1)];
        const std::string body = sale_answer(ref, step.kind);
        Later later{ref, false, step.again_ms};
        bool more = false;
        switch (step.kind) {
        case SaleKind::in_time:
        case SaleKind::kept_open: write_copy(ref, body, true, 0); break;
        case SaleKind::wrong_signature: write_copy(ref, body, false, 0); break;
        case SaleKind::pause: write_copy(ref, body, true, step.pause_ms); break;
        // The first copy goes out here and only the second is queued. A late sale writes nothing
        // here and leaves its one answer to the other thread.
        case SaleKind::twice:
            write_copy(ref, body, true, 0);
            more = true;
            break;
        case SaleKind::late:
            later.after_wait = true;
            more = true;
            break;
        case SaleKind::silent:
        case SaleKind::never: break;
        }
        if (more) {
            {
                std::lock_guard<std::mutex> lock(later_mutex);
                queue.push_back(later);
            }
            later_changed.notify_all();
        }
    }
}

void UsbAnsweringTerminal::write_later() {
    for (;;) {
        Later later{};
        {
            std::unique_lock<std::mutex> lock(later_mutex);
            later_changed.wait(lock, [this] { return stopping || !queue.empty(); });
            // Tests the queue and not stopping, so that entries still queued at a stop are written
            // first.
            if (queue.empty()) return;
            later = queue.front();
            queue.pop_front();
            busy = true;
        }
        // For a late answer after_ms runs from the return of the host's wait; a second copy skips
        // this step. With after_ms at 100, a second copy still goes out no sooner than 450 ms
        // after the first, because write_copy adds the rest.
        if (later.after_wait) steps.await(later.ref, Step::wait_returned, 60s);
        std::this_thread::sleep_for(std::chrono::milliseconds(later.after_ms));  // the terminal's own pace
        const SalePlan& step = plan[static_cast<std::size_t>(later.ref - 1)];
        write_copy(later.ref, sale_answer(later.ref, step.kind), true, 0);
        {
            std::lock_guard<std::mutex> lock(later_mutex);
            busy = false;
        }
        later_changed.notify_all();
    }
}

void UsbAnsweringTerminal::write_copy(long ref, const std::string& body, bool valid, int pause_ms) {
    AnswerCopy copy;
    copy.body = body;
    copy.frame = qor_test::sign(body, valid ? key : wrong_key);
    copy.valid = valid;
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        // Slept with write_mutex held, so the other thread cannot slip a frame in. If the last
        // frame ended at 1000 ms, this one starts at 1450 ms or later.
        std::this_thread::sleep_until(last_write + FRAME_GAP);  // the silence between two frames
        if (pause_ms > 0) {
            line.send(copy.frame.substr(0, copy.frame.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // the pause in the reply
            line.send(copy.frame.substr(copy.frame.size() / 2));
        } else {
            line.send(copy.frame);
        }
        last_write = std::chrono::steady_clock::now();
    }
    ledger.wrote(ref, std::move(copy));
}

}  // namespace reliability
