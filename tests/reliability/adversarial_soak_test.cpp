// The adversarial soak: transactions through the exports against a terminal
// stand-in that answers in time, with another key, on a connection it keeps
// open until the host cancels, not at all, or late (after the host's time-out
// or cancel, once or retrying its refused connect until the next send
// listens), and records what it did for every request. Meanwhile a second
// sender tries to send while each transaction is in flight and a third host
// thread makes failing calls without pause. Every outcome the host reads is
// held against the record of that very request; every late answer the
// library took before the next request was written is in its log and reached
// no transaction.
//
// QOR_ADVERSARIAL_SEED repeats a run's plan; QOR_ADVERSARIAL_ROUNDS sets its
// length.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_flavour.h"
#include "exports_fixture.h"
#include "host_thread.h"
#include "ip_answering_terminal.h"
#include "log_follower.h"
#include "meddler.h"
#include "recording_terminal.h"
#include "reference_soak.h"
#include "sale_ledger.h"
#include "temp_dir.h"

namespace reliability {
namespace {

constexpr char kWrongKey[] = "key-of-another-till";
constexpr std::chrono::seconds STEP_BOUND{30};
// Far beyond a cancel's pause: a wait that lasts this long was ended by its
// own time-out, not by the cancel.
constexpr int CANCELLED_WAIT_BOUND_MS = 8000;
// More would only repeat the first ones.
constexpr std::size_t MOST_FINDINGS = 10;

// How often each kind of transaction is drawn, and how many late answers
// retry their refused connect.
struct Mix {
    int weights[6];  // in the order of Kind
    int retry_percent;
};

std::vector<RoundPlan> make_plan(std::mt19937& random, long rounds, const Mix& mix) {
    std::discrete_distribution<int> kinds(std::begin(mix.weights), std::end(mix.weights));
    const int time_outs[] = {20, 60, 150};
    std::vector<RoundPlan> plan;
    for (long ref = 1; ref <= rounds; ++ref) {
        RoundPlan step;
        step.kind = static_cast<Kind>(kinds(random));
        // The last request is answered: a late answer before it has a next send to wait for.
        if (ref == rounds) step.kind = Kind::in_time;
        if (step.kind == Kind::time_out || step.kind == Kind::late_after_time_out)
            step.timeout_ms = time_outs[std::uniform_int_distribution<int>(0, 2)(random)];
        step.pause_ms = std::uniform_int_distribution<int>(0, 15)(random);
        step.retry = is_late(step.kind) && std::uniform_int_distribution<int>(0, 99)(random) < mix.retry_percent;
        step.late_valid = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        plan.push_back(step);
    }
    return plan;
}

// What the host must read, from what the terminal did while it waited.
struct Read {
    std::string reply;
    int code = 0;
    std::string message;
};

Read expected_from(const TerminalRecord& record) {
    if (record.answer.empty()) return {};  // a time-out or a cancel: no text, no error
    if (!record.answer_valid) return {"", 8, "Invalid hash."};
    return {record.answer, 0, ""};
}

// What went wrong, collected from every thread and reported at the end.
class Findings {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        ++total;
        if (list.size() < MOST_FINDINGS) list.push_back(what);
    }
    bool too_many() const {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size() >= MOST_FINDINGS;
    }
    void report() const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& what : list) ADD_FAILURE() << what;
        if (total > list.size()) ADD_FAILURE() << total - list.size() << " more findings";
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> list;
    std::size_t total = 0;
};

class AdversarialSoak : public ExportsTest {
protected:
    void soak(const Mix& mix, long normal_rounds);

    // The run's seed: QOR_ADVERSARIAL_SEED, else a random one.
    static unsigned run_seed() {
        return static_cast<unsigned>(
            from_environment("QOR_ADVERSARIAL_SEED", static_cast<long>(std::random_device()() & 0x7fffffff)));
    }
    // Opens the IP connection logging into the scratch directory, and makes
    // the file the meddling thread takes for a log directory.
    void start_logged_ip() {
        { std::ofstream(not_a_directory) << "x"; }
        init_ip();
        ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.string()).c_str()), 0);
    }

    qor_test::TempDir scratch{"qor-adversarial-"};
    const std::filesystem::path logs = scratch.path / "logs";
    const std::string not_a_directory = (scratch.path / "file").string();
};

struct Tally {
    long kinds[6] = {};
    long late_refused = 0;
    long late_before_next_write = 0;
    std::atomic<long> intrusions{0};  // the terminal's thread tries some too
};

void AdversarialSoak::soak(const Mix& mix, long normal_rounds) {
    const long rounds = from_environment("QOR_ADVERSARIAL_ROUNDS", sanitized_build ? normal_rounds / 2 : normal_rounds);
    const unsigned seed = run_seed();
    SCOPED_TRACE("QOR_ADVERSARIAL_SEED=" + std::to_string(seed) + " QOR_ADVERSARIAL_ROUNDS=" + std::to_string(rounds));
    std::mt19937 random(seed);
    const std::vector<RoundPlan> plan = make_plan(random, rounds, mix);

    start_logged_ip();
    if (HasFatalFailure()) return;
    LogFollower log(logs);
    Findings findings;
    Tally tally;
    Steps steps;

    // The second sender: refused while a transaction is in flight, on its
    // own thread, with nothing sent.
    HostThread second_sender;
    auto intrude = [&](long ref) {
        struct Refusal {
            int result;
            int code;
            std::string message;
        };
        // Both kinds of send are refused alike.
        const Refusal refusal = second_sender
                                    .run([ref] {
                                        const std::wstring request = wide("{\"intruder\":" + std::to_string(ref) + "}");
                                        const int result = ref % 2 == 0 ? QOR_SendDataByIp(request.c_str(), 5000)
                                                                        : QOR_SendDataByUsb(request.c_str(), 5000);
                                        return Refusal{result, QOR_GetErrorCode(), narrow(QOR_GetErrorMessage())};
                                    })
                                    .get();
        ++tally.intrusions;
        if (refusal.result != -1 || refusal.code != QOR_TRANSACTION_IN_FLIGHT_ERROR ||
            refusal.message != "A transaction is already in flight") {
            findings.add("request " + std::to_string(ref) + " in flight: the second sender got " +
                         std::to_string(refusal.result) + " and read " + std::to_string(refusal.code) + " \"" +
                         refusal.message + "\"");
        }
    };
    HostThread canceller;
    RecordingTerminal terminal(plan, kKey, kWrongKey, steps, intrude);
    Meddler meddler(not_a_directory);
    terminal.start();

    const auto run_started = Clock::now();
    for (long ref = 1; ref <= rounds && !findings.too_many(); ++ref) {
        const RoundPlan& step = plan[static_cast<std::size_t>(ref - 1)];
        ++tally.kinds[static_cast<int>(step.kind)];
        const std::string round =
            "request " + std::to_string(ref) + " (" + name_of(step.kind) + (step.retry ? ", retried" : "") + ")";
        if (!steps.await(ref, Step::ready, STEP_BOUND)) {
            findings.add(round + ": the terminal never got ready for it");
            break;
        }
        const std::string request =
            "{\"till\":\"soak\",\"ref\":" + std::to_string(ref) + ",\"amount\":" + std::to_string(100 + ref) + "}";
        const auto started = Clock::now();
        if (QOR_SendDataByIp(wide(request).c_str(), step.timeout_ms) != 0) {
            findings.add(round + ": the send was refused: " + std::to_string(QOR_GetErrorCode()) + " " +
                         narrow(QOR_GetErrorMessage()));
            break;
        }
        // Only where the terminal or a cancel ends the transaction: a
        // time-out could end it before the second sender's try.
        const bool ends_on_time_out = step.kind == Kind::time_out || step.kind == Kind::late_after_time_out;
        if (!ends_on_time_out) {
            intrude(ref);
            steps.post(ref, Step::intruded);
        }
        std::future<void> cancelled;
        if (step.kind == Kind::kept_open_cancel) {
            cancelled = canceller.run([&, ref] {
                // Once the wait has taken the reply.
                const std::string marker = "\"ref\":" + std::to_string(ref) + ",";
                if (!log.await_line_with({"Received data: ", marker}, std::chrono::seconds(10)))
                    findings.add("request " + std::to_string(ref) + ": no \"Received data: \" line before the cancel");
                steps.post(ref, Step::cancelling);
                QOR_CancelWaitingPosTerminal();
                steps.post(ref, Step::cancel_returned);
            });
        } else if (step.kind == Kind::late_after_cancel) {
            cancelled = canceller.run([&, ref, pause = step.pause_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));  // the plan's moment
                steps.post(ref, Step::cancelling);
                QOR_CancelWaitingPosTerminal();
                steps.post(ref, Step::cancel_returned);
            });
        }
        Read read;
        read.reply = narrow(QOR_WaitForResponse());
        read.code = QOR_GetErrorCode();
        read.message = narrow(QOR_GetErrorMessage());
        const long long took = ms(Clock::now() - started);
        steps.post(ref, Step::wait_returned);
        if (!steps.await(ref, Step::taken, STEP_BOUND)) {
            findings.add(round + ": the terminal never took it");
            break;
        }
        const TerminalRecord record = terminal.record(ref);
        const Read expected = expected_from(record);
        bool right = read.reply == expected.reply && read.code == expected.code && read.message == expected.message &&
                     record.request == request && record.request_signed;
        if (ends_on_time_out) right = right && took >= step.timeout_ms && took < step.timeout_ms + 10000;
        if (step.kind == Kind::late_after_cancel) right = right && took < CANCELLED_WAIT_BOUND_MS;
        if (!right) {
            findings.add(round + " with a time-out of " + std::to_string(step.timeout_ms) + " ms: read \"" +
                         read.reply + "\", " + std::to_string(read.code) + " \"" + read.message + "\" after " +
                         std::to_string(took) + " ms; the terminal " + describe(record));
        }
        // That cancel has noted this request; it must not meet the next one.
        if (step.kind == Kind::kept_open_cancel) cancelled.wait();
    }
    const long long run_ms = ms(Clock::now() - run_started);
    steps.abandon();  // a terminal still waiting for a host that gave up
    terminal.join();
    meddler.stop();

    // What the library took of each late answer.
    const auto late_lines_ready = Clock::now() + std::chrono::seconds(5);
    for (long ref = 1; ref <= rounds; ++ref) {
        const TerminalRecord r = terminal.record(ref);
        if (!r.late) continue;
        if (r.late_refused > 0 && !r.late_connected) ++tally.late_refused;
        const std::string text = "not delivered: " + r.late_frame;
        const std::string wanted =
            (r.late_valid ? "Late reply (signature valid), " : "Late reply (check failed), ") + text;
        if (r.late_before_next_write) {
            ++tally.late_before_next_write;
            const auto left = std::max(late_lines_ready - Clock::now(), Clock::duration::zero());
            log.await_line_with({wanted}, std::chrono::duration_cast<std::chrono::milliseconds>(left));
        }
        const std::vector<std::string> lines = log.lines();
        const auto count = [&](const std::vector<std::string>& parts) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return std::all_of(parts.begin(), parts.end(),
                                   [&](const std::string& part) { return line.find(part) != std::string::npos; });
            });
        };
        if (r.late_before_next_write && (count({wanted}) != 1 || !has_line_ending_with(lines, wanted))) {
            findings.add("request " + std::to_string(ref) +
                         ": the late answer queued before the next request was "
                         "written is logged " +
                         std::to_string(count({wanted})) + " times as \"" + wanted + "\"");
        }
        if (!r.late_connected && count({r.late_frame}) != 0)
            findings.add("request " + std::to_string(ref) + ": a late answer that was never sent is in the log");
        if (count({"Received data: ", late_body(ref)}) != 0)
            findings.add("request " + std::to_string(ref) + ": its late answer was read as a reply");
    }
    const std::vector<std::string> lines = log.lines();
    for (const char* foreign : {"intruder", "meddler"}) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(foreign) != std::string::npos;
        });
        if (found != lines.end()) findings.add("a refused call was logged: " + *found);
    }
    for (const std::string& stray : terminal.strays()) findings.add("the terminal took a request of no plan: " + stray);
    for (const std::string& trouble : terminal.troubles()) findings.add("the terminal: " + trouble);
    if (meddler.accepted() != 0) findings.add(std::to_string(meddler.accepted()) + " failing calls were accepted");
    EXPECT_GT(meddler.own_failures(), 0) << "the meddling thread never read its own failure";

    std::printf(
        "adversarial soak: %ld rounds in %lld ms (seed %u): %ld in time, %ld wrong signature, %ld kept open "
        "and cancelled, %ld time-outs, %ld late after a time-out, %ld late after a cancel; late answers: %ld "
        "refused, %ld queued before the next request was written; %ld refused second sends, %ld own "
        "failures of the meddling thread\n",
        rounds, run_ms, seed, tally.kinds[0], tally.kinds[1], tally.kinds[2], tally.kinds[3], tally.kinds[4],
        tally.kinds[5], tally.late_refused, tally.late_before_next_write, tally.intrusions.load(),
        meddler.own_failures());
    findings.report();
}

// Late answers here try once: the library no longer listens, so each is
// refused and reaches nothing.
TEST_F(AdversarialSoak, EveryOutcomeIsWhatTheTerminalDidForThatRequest) {
    soak(Mix{{25, 10, 15, 15, 17, 18}, 0}, 1000);
}

// Half of the late answers retry their refused connect until the next send
// listens, and get in before that request is written: each is logged as a
// late reply and delivered to no transaction.
TEST_F(AdversarialSoak, LateAnswersRetriedUntilTheNextSendAreLoggedAndDeliveredNowhere) {
    soak(Mix{{25, 10, 15, 10, 20, 20}, 50}, 150);
}

// Each sale names its reference, and the terminal answers in time, with
// another key, in two halves with a pause longer than the quiet limit, twice,
// on a connection it keeps open, with a silent connection, never, or late
// with connect-back retries; a fifth of the sales are cancelled at a random
// moment. No sale may get another sale's reply, no reply the library read may
// be lost, every outcome must match what the terminal did, and every other
// copy the terminal wrote must be taken as a late answer, be on record in the
// log, or have been refused (or reset unread) at the reply port.
TEST_F(AdversarialSoak, EverySaleWithItsReferenceGetsItsOwnReplyAndEveryLateAnswerIsAccounted) {
    const long sales = from_environment("QOR_REFERENCE_SALES", sanitized_build ? 500 : 1000);
    const unsigned seed = run_seed();
    SCOPED_TRACE("QOR_ADVERSARIAL_SEED=" + std::to_string(seed) + " QOR_REFERENCE_SALES=" + std::to_string(sales));
    std::mt19937 random(seed);
    // in time, wrong key, paused, twice, kept open, silent, never, late; a
    // pause longer than the paused reply's time-out (its quiet limit)
    const SaleMix mix{{30, 5, 10, 12, 8, 6, 7, 22}, 20, 3000, {20, 60, 150}, 250, {260, 450}, {0, 40}};
    const std::vector<SalePlan> plan = make_sale_plan(random, sales, mix);

    start_logged_ip();
    if (HasFatalFailure()) return;
    LogFollower log(logs);
    Steps steps;
    TerminalLedger ledger;
    HostBooks books;
    {
        IpAnsweringTerminal terminal(plan, kKey, kWrongKey, steps, ledger);
        Meddler meddler(not_a_directory);
        books = run_reference_sales(plan, steps, QOR_SendDataByIp);
        meddler.stop();
        EXPECT_EQ(meddler.accepted(), 0) << "failing calls were accepted";
        steps.abandon();
        terminal.stop();
    }
    // The release ends the reads aside, whose lines and late answers are then all in.
    QOR_ReleaseIpConnection();
    take_late_replies(books.taken_late);
    audit_and_report("IP", seed, plan, books, ledger, log.lines());
}

}  // namespace
}  // namespace reliability
