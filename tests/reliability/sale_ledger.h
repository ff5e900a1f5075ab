#pragma once
// The books of the reference soak: the plan of each sale, what the terminal
// did with it (every copy of an answer it wrote, and whether that copy got in),
// what the host read, and the audit that holds the three against each other
// and against the library's log and the late answers the host took.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace reliability {

// How the terminal answers one sale.
enum class SaleKind {
    in_time,          // one signed reply
    wrong_signature,  // one reply signed with another key
    pause,            // one signed reply written in two halves with a pause between
    twice,            // a signed reply, and the same again a moment later
    kept_open,        // a signed reply on a connection the terminal keeps open (IP)
    silent,           // connects and writes nothing (IP)
    never,            // no answer at all
    late,             // a signed reply once the host's wait has ended
};
const char* name_of(SaleKind kind);

struct SalePlan {
    SaleKind kind = SaleKind::in_time;
    int timeout_ms = 10000;
    int pause_ms = 0;     // between the halves of a paused reply
    int again_ms = 0;     // before the second copy, or before a late answer
    bool cancel = false;  // the host cancels from another thread
    int cancel_after_us = 0;
};

// How often each kind is drawn (in the order of SaleKind), and the bounds the
// transport needs for its times.
struct SaleMix {
    int weights[8];
    int cancel_percent;
    int cancel_window_us;   // a cancel comes this long after the send at most
    int short_timeouts[3];  // for the kinds that end at the time-out
    int quiet_timeout_ms;   // the time-out of a paused or kept-open reply, which bounds its quiet limit
    int pause_range_ms[2];  // a paused reply's pause
    int again_range_ms[2];  // before a second copy or a late answer
};

// The sales, numbered from 1; the last one is answered in time.
std::vector<SalePlan> make_sale_plan(std::mt19937& random, long sales, const SaleMix& mix);

// The reference a sale names, and the request and the answer that carry it.
std::string sale_reference(long ref);
std::string sale_request(long ref);
std::string sale_answer(long ref, SaleKind kind);

// One copy of an answer the terminal wrote, and what became of it on the
// terminal's side.
struct AnswerCopy {
    enum class Delivery {
        written,  // written whole (on the serial line: nothing more can be known)
        read,     // IP: written whole, and the library closed its end in order: it read it all
        reset,    // IP: the connection was reset: the library dropped it unread
        refused,  // IP: every connect to the reply port was refused (no listener)
        failed,   // the write failed part way: the library closed in the middle of the reply
    };
    std::string body;
    std::string frame;  // signed, as written
    bool valid = true;  // signed with the right key
    Delivery delivery = Delivery::written;
    int refused_tries = 0;
    // IP: when its first byte went out, so that an answer the terminal
    // began only after the host's time-out is told from one the library
    // should have taken.
    std::optional<std::chrono::steady_clock::time_point> first_byte_at;
};

struct TerminalSale {
    bool request_seen = false;  // bytes of the request arrived
    bool request_signed = false;
    std::string request;
    std::vector<AnswerCopy> copies;
};

// The terminal's side of the books, written from its threads.
class TerminalLedger {
public:
    // Checks a request frame the terminal took and notes it under its sale:
    // the sale's number, or -1 for a frame of no sale in 1..sales (a stray).
    long note_request(const std::string& frame, const std::string& key, long sales);
    void wrote(long ref, AnswerCopy copy);
    void trouble(const std::string& what);

    TerminalSale sale(long ref) const;
    std::vector<std::string> strays() const;
    std::vector<std::string> troubles() const;

private:
    mutable std::mutex mutex;
    std::map<long, TerminalSale> sales;
    std::vector<std::string> stray_frames;
    std::vector<std::string> trouble_list;
};

// What the host read after its wait for one sale.
struct HostSale {
    std::string reply;
    int code = 0;
    std::string message;
    int outcome = -1;
    long long wait_ms = 0;
    // When QOR_WaitForResponse was called: the time-out counts from there.
    std::chrono::steady_clock::time_point wait_started_at{};
};

struct SoakFigures {
    long sales = 0;
    long cancelled = 0;
    long replied = 0, not_sent = 0, unknown = 0, rejected = 0;
    long wrong_replies = 0;  // a sale that got another sale's reply
    long lost_replies = 0;   // read by the library ("Received data: "), reaching neither wait nor late answers
    long outcome_mismatches = 0;
    // Planned to be answered in time, but the terminal began its every
    // answer only after the time-out had passed (a loaded machine): the
    // sale's "unknown" is then right.
    long answered_after_time_out = 0;
    long late_copies = 0;   // copies that were not their sale's delivered reply
    long late_taken = 0;    // taken by QOR_TakeLateReply
    long late_logged = 0;   // on record in the log as a late reply (a failed check, or beyond the 16 kept)
    long late_refused = 0;  // refused: no listener was open
    long late_cut = 0;      // closed by the library in the middle, its sale's outcome unknown
    long late_dropped = 0;  // reset unread from the reply port's queue
    long late_unaccounted = 0;
};

// Findings of the audit: `open` ones fail the soak. `known` ones are copies
// reset on the IP reply port (and the "unknown" outcome of a sale whose
// in-time answer that was): a connection whose handshake completes in the
// instant between the last accept of a listener's queue and its close is
// reset by the kernel, which no listener that ever closes avoids (about one
// in 10,000 sales, one in 250 under ThreadSanitizer, whose slowness widens
// that instant). The terminal sees the reset, as it sees a refusal. They
// fail the soak above KNOWN_PER_THOUSAND per 1000 sales (before the reply
// port kept its queue, 150 were dropped), or at all with
// QOR_REFERENCE_SOAK_STRICT=1.
constexpr std::size_t KNOWN_PER_THOUSAND = 5;
struct SoakFindings {
    std::vector<std::string> open;
    std::vector<std::string> known;
};

// Holds every sale against the books; each finding is a line of text.
SoakFigures audit_sales(const std::vector<SalePlan>& plan, const std::vector<HostSale>& host,
                        const TerminalLedger& terminal, std::vector<std::string> taken_late,
                        const std::vector<std::string>& log_lines, SoakFindings& findings);

std::string describe(const SoakFigures& figures);

}  // namespace reliability
