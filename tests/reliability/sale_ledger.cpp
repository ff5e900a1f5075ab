/*
 * Plans the sales of a soak, builds the texts both sides exchange, records what the terminal saw,
 * and audits the accounts of host, terminal and log against each other. Request, reference and
 * answer are all derived from the sale's number, which lets the audit rebuild what it expects.
 * TerminalLedger collects requests and written copies under one mutex. audit_sales then pairs plan
 * and host by position, fetches the terminal's side by number, and gives every answer copy the
 * host did not get as its result exactly one fate.
 */
#include "sale_ledger.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "qor_pos_sdk.h"
#include "recording_terminal.h"
#include "simulator_messages.h"

namespace reliability {

// These names also go into the answer text through sale_answer, so they are part of what the
// terminal sends and not only of the reports.
const char* name_of(SaleKind kind) {
    switch (kind) {
    case SaleKind::in_time: return "in time";
    case SaleKind::wrong_signature: return "wrong signature";
    case SaleKind::pause: return "paused";
    case SaleKind::twice: return "twice";
    case SaleKind::kept_open: return "kept open";
    case SaleKind::silent: return "silent";
    case SaleKind::never: return "never";
    case SaleKind::late: return "late";
    }
    return "?";
}

namespace {

// Both ends are included, and range[0] must not be greater than range[1].
int between(std::mt19937& random, const int (&range)[2]) {
    return std::uniform_int_distribution<int>(range[0], range[1])(random);
}

// Kinds whose wait is planned to run out. They get the short time-outs in make_sale_plan and the
// outcome "unknown" in expected_outcome; a late answer belongs here because it is meant to come
// after the wait has ended.
bool ends_at_time_out(SaleKind kind) {
    return kind == SaleKind::silent || kind == SaleKind::never || kind == SaleKind::late;
}

// What a sale ends as when nothing cancels it.
int expected_outcome(SaleKind kind) {
    if (kind == SaleKind::wrong_signature) return QOR_OUTCOME_REJECTED;
    return ends_at_time_out(kind) ? QOR_OUTCOME_UNKNOWN : QOR_OUTCOME_REPLIED;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The opening "sale N (" is what print_log_of_sale searches for in a finding, so its form has to
// stay in step with that pattern.
std::string describe(long ref, const SalePlan& plan, const HostSale& host, const TerminalSale& terminal) {
    std::ostringstream out;
    out << "sale " << ref << " (" << name_of(plan.kind) << ", time-out " << plan.timeout_ms << " ms";
    if (plan.cancel) out << ", cancelled after " << plan.cancel_after_us << " us";
    out << "): read \"" << host.reply << "\", " << host.code << " \"" << host.message << "\", outcome " << host.outcome
        << " after " << host.wait_ms << " ms; the terminal "
        << (terminal.request_seen ? "took " + terminal.request : std::string("never saw the request"));
    // Indexed by the enumerator's value: order and number of these words must follow
    // AnswerCopy::Delivery.
    static const char* const deliveries[] = {"written", "read", "reset unread", "refused", "failed"};
    for (const AnswerCopy& copy : terminal.copies) {
        out << "; wrote " << (copy.valid ? "" : "(wrong key) ") << copy.body << ": "
            << deliveries[static_cast<int>(copy.delivery)];
        if (copy.refused_tries > 0) out << " after " << copy.refused_tries << " refused connects";
        if (copy.first_byte_at) {
            // Negative when the answer began before the wait did, which can happen because the
            // send comes first.
            out << ", begun "
                << std::chrono::duration_cast<std::chrono::milliseconds>(*copy.first_byte_at - host.wait_started_at)
                       .count()
                << " ms into the wait";
        }
    }
    return out.str();
}

}  // namespace

// All draws come from the caller's generator in a fixed order, so the same seed and mix repeat the
// plan with the same standard library. Adding, dropping or moving a draw changes the sales after
// it.
std::vector<SalePlan> make_sale_plan(std::mt19937& random, long sales, const SaleMix& mix) {
    // The index drawn is cast to SaleKind, so the weights must stand in the order of its
    // enumerators.
    std::discrete_distribution<int> kinds(std::begin(mix.weights), std::end(mix.weights));
    std::vector<SalePlan> plan;
    for (long ref = 1; ref <= sales; ++ref) {
        SalePlan sale;
        // The last sale is answered in time and, below, never cancelled, so the run ends on a
        // plain sale that must go through. No kind is drawn for it.
        sale.kind = ref == sales ? SaleKind::in_time : static_cast<SaleKind>(kinds(random));
        // One of three short time-outs, which keeps sales that must run out from dominating the
        // run. Kinds that neither this line nor the next touches keep SalePlan's default.
        if (ends_at_time_out(sale.kind))
            sale.timeout_ms = mix.short_timeouts[std::uniform_int_distribution<int>(0, 2)(random)];
        if (sale.kind == SaleKind::pause || sale.kind == SaleKind::kept_open) sale.timeout_ms = mix.quiet_timeout_ms;
        sale.pause_ms = between(random, mix.pause_range_ms);
        sale.again_ms = between(random, mix.again_range_ms);
        // A cancelled reply that fails its check would end the next sale as
        // error 8: those are left alone.
        sale.cancel = ref != sales && sale.kind != SaleKind::wrong_signature &&
                      std::uniform_int_distribution<int>(0, 99)(random) < mix.cancel_percent;
        // Drawn for sales without a cancel too; it is used only where cancel is set.
        sale.cancel_after_us = std::uniform_int_distribution<int>(0, mix.cancel_window_us)(random);
        plan.push_back(sale);
    }
    return plan;
}

// The closing "-R" ends the number, so that "S-1-R" is not found inside "S-12-R".
std::string sale_reference(long ref) { return "S-" + std::to_string(ref) + "-R"; }

// Sale 7 asks for amount 107 under reference S-7-R. The audit compares the terminal's request with
// this whole text, so any change on the way is noticed.
std::string sale_request(long ref) {
    return "{\"till\":\"soak\",\"ref\":" + std::to_string(ref) + ",\"reference\":\"" + sale_reference(ref) +
           "\",\"amount\":" + std::to_string(100 + ref) + "}";
}

// Depends on number and kind alone, so both copies of a sale answered twice read the same. The
// audit therefore cannot tell copies apart by their text.
std::string sale_answer(long ref, SaleKind kind) {
    return "{\"ref\":" + std::to_string(ref) + ",\"reference\":\"" + sale_reference(ref) +
           "\",\"status\":\"APPROVED\",\"answer\":\"" + name_of(kind) + "\"}";
}

// ---- TerminalLedger --------------------------------------------------------------

long TerminalLedger::note_request(const std::string& frame, const std::string& key, long sale_count) {
    // Checked before the lock is taken, so the mutex is held only for the shared records.
    const qor_sim::CheckedRequest checked = qor_sim::check_request(frame, key);
    const long ref = ref_in(checked.request);
    std::lock_guard<std::mutex> lock(mutex);
    // A frame that names no sale of this run is kept whole for the audit, and -1 tells the caller
    // there is no sale to answer for.
    if (ref < 1 || ref > sale_count) {
        stray_frames.push_back(frame);
        return -1;
    }
    // Creates the entry on first use. A repeated request replaces the text and the signature
    // result but leaves the copies already written. A bad signature is recorded here and judged in
    // the audit.
    TerminalSale& sale = sales[ref];
    sale.request_seen = true;
    sale.request = checked.request;
    sale.request_signed = checked.signature_valid;
    return ref;
}

// Also creates the entry if no request was noted, so a copy is kept in either case.
void TerminalLedger::wrote(long ref, AnswerCopy copy) {
    std::lock_guard<std::mutex> lock(mutex);
    sales[ref].copies.push_back(std::move(copy));
}

void TerminalLedger::trouble(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    trouble_list.push_back(what);
}

// Returns a copy, so the caller can read it without the lock. A sale the terminal never saw gives
// a default TerminalSale and adds nothing to the map.
TerminalSale TerminalLedger::sale(long ref) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = sales.find(ref);
    return found == sales.end() ? TerminalSale{} : found->second;
}

std::vector<std::string> TerminalLedger::strays() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stray_frames;
}

std::vector<std::string> TerminalLedger::troubles() const {
    std::lock_guard<std::mutex> lock(mutex);
    return trouble_list;
}

// ---- The audit -------------------------------------------------------------------

SoakFigures audit_sales(const std::vector<SalePlan>& plan, const std::vector<HostSale>& host,
                        const TerminalLedger& terminal, std::vector<std::string> taken_late,
                        const std::vector<std::string>& log_lines, SoakFindings& found) {
    // Findings are appended, so troubles the caller put in beforehand stay first.
    std::vector<std::string>& findings = found.open;
    SoakFigures figures;
    std::vector<std::string> late_lines;
    std::vector<std::string> received_lines;
    for (const std::string& line : log_lines) {
        if (contains(line, "Late reply (") || contains(line, "Late reply dropped")) late_lines.push_back(line);
        if (contains(line, "Received data: ")) received_lines.push_back(line);
    }
    // Only looks: one log line can account for several copies with the same text.
    const auto in_late_lines = [&](const std::string& body) {
        return std::any_of(late_lines.begin(), late_lines.end(),
                           [&](const std::string& line) { return contains(line, body); });
    };
    // Uses up one entry per call. If a sale's two late copies have equal texts and the host took
    // one, the first call succeeds and the second fails, so the other copy needs an account of its
    // own. The list is the function's own copy, so the host's books are untouched.
    const auto take = [&](const std::string& body) {
        const auto found = std::find(taken_late.begin(), taken_late.end(), body);
        if (found == taken_late.end()) return false;
        taken_late.erase(found);
        return true;
    };

    for (std::size_t i = 0; i < host.size() && i < plan.size(); ++i) {
        const long ref = static_cast<long>(i) + 1;
        const SalePlan& p = plan[i];
        const HostSale& h = host[i];
        const TerminalSale t = terminal.sale(ref);
        ++figures.sales;
        if (p.cancel) ++figures.cancelled;
        if (h.outcome == QOR_OUTCOME_REPLIED) ++figures.replied;
        if (h.outcome == QOR_OUTCOME_NOT_SENT) ++figures.not_sent;
        if (h.outcome == QOR_OUTCOME_UNKNOWN) ++figures.unknown;
        if (h.outcome == QOR_OUTCOME_REJECTED) ++figures.rejected;

        // An empty reply is no mix-up and is left to the outcome checks. Otherwise both the number
        // and the quoted reference must be this sale's.
        if (!h.reply.empty() && (ref_in(h.reply) != ref || !contains(h.reply, sale_reference(ref) + "\""))) {
            ++figures.wrong_replies;
            findings.push_back("another sale's reply: " + describe(ref, p, h, t));
        }

        // The copy the host was given, as its reply or as its failed check.
        const AnswerCopy* delivered = nullptr;
        // The first match wins, so with two equal copies the second stays for the late tally.
        // Refused copies never reached the library and cannot match.
        for (const AnswerCopy& copy : t.copies) {
            const bool got_in = copy.delivery != AnswerCopy::Delivery::refused;
            if (delivered == nullptr && got_in &&
                ((h.outcome == QOR_OUTCOME_REPLIED && copy.valid && copy.body == h.reply) ||
                 (h.outcome == QOR_OUTCOME_REJECTED && !copy.valid))) {
                delivered = &copy;
            }
        }
        // A valid copy taken as a failed check is the wait's (and lost, below).
        const AnswerCopy* consumed = delivered;
        if (h.outcome == QOR_OUTCOME_REJECTED && delivered == nullptr) {
            for (const AnswerCopy& copy : t.copies) {
                // Takes the first copy that got in, only to keep it out of the late tally.
                // delivered stays null, so the sale still counts as a mismatch.
                if (consumed == nullptr && copy.delivery != AnswerCopy::Delivery::refused) consumed = &copy;
            }
        }
        bool right = false;
        // Each outcome has to fit what the terminal saw: "unknown" needs a request that arrived,
        // "not sent" one that did not. An outcome not listed leaves right false.
        switch (h.outcome) {
        case QOR_OUTCOME_REPLIED: right = delivered != nullptr && h.code == 0; break;
        case QOR_OUTCOME_REJECTED: right = delivered != nullptr && h.reply.empty() && h.code == QOR_INVALID_HASH; break;
        case QOR_OUTCOME_UNKNOWN: right = t.request_seen && h.reply.empty() && h.code != QOR_INVALID_HASH; break;
        case QOR_OUTCOME_NOT_SENT: right = !t.request_seen && h.reply.empty(); break;
        default: break;
        }
        // The time-out counts from the wait's start: an answer whose first
        // byte went out only after it is late, whatever the terminal meant.
        const auto time_out_at = h.wait_started_at + std::chrono::milliseconds(p.timeout_ms);
        bool answer_got_in = false;
        // True to begin with, so it means nothing without answer_got_in. With a time-out of 300
        // ms, copies begun at 310 and 350 ms keep it true; one begun at 299 ms, or one without a
        // first byte, makes it false.
        bool all_begun_after = true;
        for (const AnswerCopy& copy : t.copies) {
            if (copy.delivery == AnswerCopy::Delivery::refused) continue;
            answer_got_in = true;
            all_begun_after = all_begun_after && copy.first_byte_at && *copy.first_byte_at >= time_out_at;
        }
        // Covers a sale planned to be answered whose terminal was too slow: "unknown" is then the
        // right ending although the plan expected another.
        const bool answered_after_time_out = !p.cancel && h.outcome == QOR_OUTCOME_UNKNOWN &&
                                             expected_outcome(p.kind) != QOR_OUTCOME_UNKNOWN && answer_got_in &&
                                             all_begun_after;
        if (answered_after_time_out) ++figures.answered_after_time_out;
        // A cancel strikes at a random moment, so a cancelled sale may end in any way that fits
        // the terminal. Without one the plan decides.
        if (!p.cancel) right = right && (h.outcome == expected_outcome(p.kind) || answered_after_time_out);
        if (t.request_seen) right = right && t.request == sale_request(ref) && t.request_signed;
        // An answer the terminal sent in time whose connection was reset as
        // a listener closed (below): the sale timed out as "unknown".
        const bool reset_in_time = !p.cancel && h.outcome == QOR_OUTCOME_UNKNOWN &&
                                   std::any_of(t.copies.begin(), t.copies.end(), [](const AnswerCopy& copy) {
                                       return copy.delivery == AnswerCopy::Delivery::reset;
                                   });
        // The mismatch is counted in either case; a reset copy only moves the finding to the known
        // list.
        if (!right) {
            ++figures.outcome_mismatches;
            (reset_in_time ? found.known : findings)
                .push_back("outcome does not match the terminal: " + describe(ref, p, h, t));
        }

        // A reply the library read must reach the wait or the late answers.
        const std::string marker = "\"ref\":" + std::to_string(ref) + ",";
        // The comma in the marker ends the number: "ref":1, does not match a line about sale 12.
        const bool received = std::any_of(received_lines.begin(), received_lines.end(),
                                          [&](const std::string& line) { return contains(line, marker); });
        if (received && delivered == nullptr) {
            // Searches the late answers without using them up, and must run before the loop below,
            // whose take() erases the entries it matches.
            const bool accounted = std::any_of(t.copies.begin(), t.copies.end(), [&](const AnswerCopy& copy) {
                return std::find(taken_late.begin(), taken_late.end(), copy.body) != taken_late.end() ||
                       in_late_lines(copy.body);
            });
            if (!accounted) {
                ++figures.lost_replies;
                findings.push_back("a reply the library read was lost: " + describe(ref, p, h, t));
            }
        }

        // Every other copy: taken as a late answer, in the log, or never in.
        for (const AnswerCopy& copy : t.copies) {
            // Compares addresses, not texts, because two copies of one sale can be equal. Both
            // pointers point into t.copies, which does not change during this pass.
            if (&copy == consumed) continue;
            ++figures.late_copies;
            // The order of the branches decides the count. Each copy lands in one of them, so the
            // six counters add up to late_copies. For a sale answered twice, the first copy read
            // as the reply and the second taken later, late_copies and late_taken each grow by 1.
            if (copy.delivery == AnswerCopy::Delivery::refused) {
                ++figures.late_refused;
            } else if (copy.valid && take(copy.body)) {
                // take() has already erased the entry in the condition. It is tried before the
                // log, so an answer both taken and logged counts as taken and is not left over at
                // the end.
                ++figures.late_taken;
            } else if (in_late_lines(copy.body)) {
                ++figures.late_logged;
            } else if (copy.delivery == AnswerCopy::Delivery::failed && h.outcome == QOR_OUTCOME_UNKNOWN) {
                // A begun reply the library cut: the host was told the terminal may have acted.
                ++figures.late_cut;
            } else if (copy.delivery == AnswerCopy::Delivery::reset || copy.delivery == AnswerCopy::Delivery::failed) {
                // Connected while the library listened, then dropped unread.
                // A reset may be the kernel's: a connection whose handshake
                // completes between the last accept of a listener's queue and
                // its close is reset with it.
                ++figures.late_dropped;
                (copy.delivery == AnswerCopy::Delivery::reset ? found.known : findings)
                    .push_back("a late answer was dropped unread from the reply port: " + describe(ref, p, h, t));
            } else {
                // What remains was written or read by its delivery mark, yet neither the host nor
                // the log has it.
                ++figures.late_unaccounted;
                findings.push_back("a late answer is nowhere (not taken, not logged): " + describe(ref, p, h, t));
            }
        }
    }
    // Whatever take() did not match is left here, for example a second handing-out of an answer
    // the terminal wrote only once.
    for (const std::string& left : taken_late) findings.push_back("a late answer the terminal never wrote: " + left);
    for (const std::string& stray : terminal.strays()) findings.push_back("the terminal took a stray frame: " + stray);
    for (const std::string& trouble : terminal.troubles()) findings.push_back("the terminal: " + trouble);
    return figures;
}

// Gives the one-line summary audit_and_report prints; the counts after "late copies" are the parts
// of that total.
std::string describe(const SoakFigures& f) {
    std::ostringstream out;
    out << f.sales << " sales (" << f.cancelled << " with a cancel): outcomes " << f.replied << " replied, "
        << f.not_sent << " not sent, " << f.unknown << " unknown, " << f.rejected << " rejected; " << f.wrong_replies
        << " with another sale's reply, " << f.lost_replies << " lost replies, " << f.outcome_mismatches
        << " outcomes not matching the terminal, " << f.answered_after_time_out
        << " answered only after the time-out; late copies " << f.late_copies << ": " << f.late_taken << " taken, "
        << f.late_logged << " only in the log, " << f.late_refused << " refused (no listener), " << f.late_cut
        << " cut mid-reply (outcome unknown), " << f.late_dropped << " dropped unread, " << f.late_unaccounted
        << " unaccounted";
    return out.str();
}

}  // namespace reliability
