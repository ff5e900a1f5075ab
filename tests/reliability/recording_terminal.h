#pragma once
// A terminal stand-in for the adversarial soak: it plays a plan, one step per
// request, on a HandTerminal over real loopback sockets, and keeps a record of
// what it did with every request it took, so that each outcome the host reads
// can be held against what the terminal really sent for that request.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "terminals.h"

namespace reliability {

// What one transaction of the soak is: how the terminal answers and how the
// host ends its wait.
enum class Kind {
    in_time,              // a signed reply well within the time-out
    wrong_signature,      // a reply signed with another key
    kept_open_cancel,     // a signed reply on a connection kept open; the host cancels once it has taken it
    time_out,             // no answer at all
    late_after_time_out,  // silent until the host's wait timed out, then an answer
    late_after_cancel,    // silent until the host cancelled its wait, then an answer
};
const char* name_of(Kind kind);
constexpr bool is_late(Kind kind) { return kind == Kind::late_after_time_out || kind == Kind::late_after_cancel; }

struct RoundPlan {
    Kind kind = Kind::in_time;
    int timeout_ms = 10000;
    int pause_ms = 0;        // before the terminal answers in time, or before the host cancels
    bool retry = false;      // a late answer retries its refused connect until the next send listens
    bool late_valid = true;  // a late answer is signed with the right key
};

// The steps both sides wait for, per request reference.
enum class Step {
    ready,            // the terminal is ready for this request
    taken,            // the terminal has taken this request and recorded what it does with it
    intruded,         // the host's second sender has tried and been refused
    cancelling,       // the host's cancel is being called
    cancel_returned,  // the host's cancel has returned
    wait_returned,    // the host's wait for this request has returned
};

class Steps {
public:
    void post(long ref, Step step);
    // False after `bound`, or at once once abandoned.
    bool await(long ref, Step step, std::chrono::milliseconds bound);
    // Ends every await: the other side has given up.
    void abandon();
    bool is_abandoned();

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::pair<long, Step>> posted;
    bool abandoned = false;
};

// What the terminal did with one request.
struct TerminalRecord {
    bool taken = false;
    bool request_signed = false;  // the request's checksum was right
    std::string request;          // the request text, checksum removed
    // The answer sent while the host waited: its body (empty when none) and
    // whether it was signed with the right key; kept open until the cancel.
    std::string answer;
    bool answer_valid = false;
    bool kept_open = false;
    // The answer sent after the host's wait had ended.
    bool late = false;
    std::string late_frame;  // all its bytes, checksum included
    bool late_valid = false;
    bool late_retried = false;
    int late_refused = 0;  // connects refused (at most the first, as it is retried)
    bool late_connected = false;
    // Connected while the next request was held off before it could be
    // written: the library had it queued before that request's first byte.
    bool late_before_next_write = false;
    bool next_request_held = false;  // the hold on the next request took (and only fillers were queued)
    bool hold_failed = false;        // it could not be held: the late answer was not sent
};

std::string describe(const TerminalRecord& record);

// The reference a request or reply text carries ("ref":N,), or -1.
long ref_in(const std::string& text);
// The bodies the terminal sends.
std::string answer_body(long ref, Kind kind);
std::string late_body(long ref);

class RecordingTerminal {
public:
    // `plan[i]` is the step for the request with reference i + 1. While a
    // late answer holds off the next request, `during_next_send(next ref)` is
    // called, with the host's send of it under way.
    RecordingTerminal(std::vector<RoundPlan> plan, std::string key, std::string wrong_key, Steps& steps,
                      std::function<void(long)> during_next_send);
    ~RecordingTerminal();  // joins the terminal's thread
    RecordingTerminal(const RecordingTerminal&) = delete;
    RecordingTerminal& operator=(const RecordingTerminal&) = delete;

    void start();
    void join();

    TerminalRecord record(long ref) const;
    // Frames that were no request of the plan, in the order they came.
    std::vector<std::string> strays() const;
    // What went wrong on the terminal's side (a request that never came, a
    // reply connection that was never accepted).
    std::vector<std::string> troubles() const;

private:
    void play(HandTerminal& terminal);
    void answer(HandTerminal& terminal, long ref, const RoundPlan& plan);
    // The late answer; true when it posted the next request's ready step.
    bool answer_late(HandTerminal& terminal, long ref, const RoundPlan& plan);
    void update(long ref, const std::function<void(TerminalRecord&)>& change);
    void trouble(const std::string& what);

    const std::vector<RoundPlan> plan;
    const std::string key;
    const std::string wrong_key;
    Steps& steps;
    const std::function<void(long)> during_next_send;
    HandTerminal terminal;

    mutable std::mutex mutex;
    std::map<long, TerminalRecord> records;
    std::vector<std::string> stray_frames;
    std::vector<std::string> trouble_list;
};

}  // namespace reliability
