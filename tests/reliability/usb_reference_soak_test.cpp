// The reference soak over USB: sales through the exports, each naming its
// reference, against a terminal on a pseudo-terminal that answers in time,
// with another key, in two halves with a pause inside the read window,
// twice, never, or late (after the host's wait, so that the answer meets the
// next sale's drain or wait); a fifth of the sales are cancelled at a random
// moment and another thread makes failing calls throughout. The books are
// audited as for IP: no sale with another sale's reply, no reply the library
// read lost, every outcome as the terminal acted, every other copy taken as a
// late answer or on record in the log.
//
// QOR_ADVERSARIAL_SEED repeats a run's plan; QOR_REFERENCE_SALES sets its length.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "build_flavour.h"
#include "exports_fixture.h"
#include "log_follower.h"
#include "meddler.h"
#include "reference_soak.h"
#include "sale_ledger.h"
#include "temp_dir.h"
#include "terminal_stand_in.h"
#include "usb_answering_terminal.h"
#include "usb_fixture_helpers.h"
#include "usb_sandbox.h"

namespace reliability {
namespace {

constexpr char kUsbKey[] = "usb-soak-key";
constexpr char kWrongKey[] = "key-of-another-till";

TEST(UsbReferenceSoak, EverySaleWithItsReferenceGetsItsOwnReplyAndEveryLateAnswerIsAccounted) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    const long sales = from_environment("QOR_REFERENCE_SALES", sanitized_build ? 150 : 300);
    const unsigned seed = static_cast<unsigned>(
        from_environment("QOR_ADVERSARIAL_SEED", static_cast<long>(std::random_device()() & 0x7fffffff)));
    SCOPED_TRACE("QOR_ADVERSARIAL_SEED=" + std::to_string(seed) + " QOR_REFERENCE_SALES=" + std::to_string(sales));
    std::mt19937 random(seed);
    // in time, wrong key, paused, twice, (kept open, silent: IP only), never,
    // late; pauses inside the read window, second copies and late answers a
    // frame apart.
    const SaleMix mix{{34, 6, 12, 16, 0, 0, 8, 24}, 20, 900000, {150, 300, 450}, 2000, {40, 180}, {0, 500}};
    const std::vector<SalePlan> plan = make_sale_plan(random, sales, mix);

    QOR_ReleaseUsbConnection();
    QOR_ReleaseIpConnection();
    qor_test::TempDir scratch{"qor-usb-reference-"};
    const std::filesystem::path logs = scratch.path / "logs";
    const std::string not_a_directory = (scratch.path / "file").string();
    { std::ofstream(not_a_directory) << "x"; }
    usb_test::UsbSandbox sandbox;
    qor_test::TerminalStandIn line;
    usb_test::plug_in_as_adapter(sandbox, line);
    ASSERT_EQ(QOR_InitUsbConnection(qor_test::wide(kUsbKey).c_str()), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(qor_test::wide(logs.string()).c_str()), 0);
    LogFollower log(logs);
    Steps steps;
    TerminalLedger ledger;
    HostBooks books;
    {
        UsbAnsweringTerminal terminal(plan, kUsbKey, kWrongKey, steps, ledger, line);
        terminal.start();
        Meddler meddler(not_a_directory);
        // The last sale's drain takes what the terminal still had to write.
        books = run_reference_sales(plan, steps, QOR_SendDataByUsb, [&](long ref) {
            if (ref == sales && !terminal.await_copies_written(std::chrono::seconds(30)))
                ADD_FAILURE() << "the terminal's late answers were never written";
        });
        meddler.stop();
        EXPECT_EQ(meddler.accepted(), 0) << "failing calls were accepted";
        steps.abandon();
        terminal.stop();
    }
    // The release ends the reads aside, whose lines and late answers are then all in.
    QOR_ReleaseUsbConnection();
    take_late_replies(books.taken_late);
    audit_and_report("USB", seed, plan, books, ledger, log.lines());
}

// The terminal writes its reply, and the same reply again: in the same
// write, inside the quiet window that ends the reply (one read takes both),
// or a frame apart (after the wait: the next request's drain takes it). The
// wait delivers the first; the second is a late answer, logged as one and
// taken once by QOR_TakeLateReply, never read and dropped.
TEST(ReferenceFault, ASecondCopyOfAUsbReplyIsKeptAsALateAnswer) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    struct Case {
        const char* what;
        std::chrono::milliseconds apart;
    };
    const std::vector<Case> cases = {
        {"in the same write", std::chrono::milliseconds(0)},
        {"inside the reply's quiet window", std::chrono::milliseconds(150)},
        {"a frame apart", std::chrono::milliseconds(450)},
    };
    QOR_ReleaseUsbConnection();
    QOR_ReleaseIpConnection();
    usb_test::UsbSandbox sandbox;
    qor_test::TerminalStandIn line;
    usb_test::plug_in_as_adapter(sandbox, line);
    ASSERT_EQ(QOR_InitUsbConnection(qor_test::wide(kUsbKey).c_str()), 0);
    const std::string first = sale_answer(1, SaleKind::twice);
    const std::string second = sale_answer(2, SaleKind::in_time);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qor_test::TempDir logs{"qor-usb-second-copy-"};
        ASSERT_EQ(QOR_SetLogDirectoryPath(qor_test::wide(logs.path.string()).c_str()), 0);
        LogFollower log(logs.path);
        line.play([&](qor_test::TerminalStandIn& t) {
            if (t.receive(std::chrono::seconds(5), std::chrono::milliseconds(40)).empty()) return;
            const std::string frame = qor_test::sign(first, kUsbKey);
            if (c.apart.count() == 0) {
                t.send(frame + frame);
            } else {
                t.send(frame);
                std::this_thread::sleep_for(c.apart);
                t.send(frame);
            }
            if (t.receive(std::chrono::seconds(5), std::chrono::milliseconds(40)).empty()) return;
            t.send(qor_test::sign(second, kUsbKey));
        });
        for (long ref : {1L, 2L}) {
            ASSERT_EQ(QOR_SetReplyReference(qor_test::wide(sale_reference(ref)).c_str()), 0);
            ASSERT_EQ(QOR_SendDataByUsb(qor_test::wide(sale_request(ref)).c_str(), 5000), 0);
            EXPECT_EQ(qor_test::narrow(QOR_WaitForResponse()), ref == 1 ? first : second);
        }
        line.join();
        EXPECT_EQ(qor_test::narrow(QOR_TakeLateReply()), first);
        EXPECT_EQ(qor_test::narrow(QOR_TakeLateReply()), "") << "a late answer was handed over twice";
        EXPECT_TRUE(
            log.await_line_with({"Late reply (signature valid), not delivered: " + qor_test::sign(first, kUsbKey)},
                                std::chrono::seconds(5)));
    }
    QOR_ReleaseUsbConnection();
}

}  // namespace
}  // namespace reliability
