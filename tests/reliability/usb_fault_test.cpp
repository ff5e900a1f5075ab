// USB faults through the exports, with the real serial library on a
// pseudo-terminal (the USB tests' stand-in and sandbox): the adapter
// unplugged in the middle of a reply, and the host releasing (or making
// anew) the connector from another thread at the stages of a transaction
// that the USB tests leave out. Nothing of the library is left open or
// running afterwards, and the next transaction goes through.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "process_probe.h"
#include "usb/pos_usb_connector.h"
#include "qor_pos_sdk.h"
#include "terminal_stand_in.h"
#include "usb_sandbox.h"
#include "wide_text.h"

namespace reliability {

using qor_test::narrow;
using qor_test::wide;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using usb_test::TerminalStandIn;

constexpr char kKey[] = "usb-fault-key";
// The text the host should get back: the terminal sends it signed with kKey, and the wait hands
// over the body alone.
const std::string kBody = "{\"status\":\"APPROVED\",\"amount\":\"8.20\",\"card\":\"****1234\"}";

TEST(UsbUnplug, UnpluggedInTheMiddleOfAReplyIsAReadFailureAndAReplugServesTheNextTransaction) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    // Both connectors are released before the counts are taken, so that nothing left by an earlier
    // test is part of the baseline.
    QOR_ReleaseUsbConnection();
    QOR_ReleaseIpConnection();
    const std::size_t threads_before = thread_count();
    const std::size_t descriptors_before = descriptor_count();
    {
        usb_test::UsbSandbox sandbox;
        auto terminal = std::make_unique<TerminalStandIn>();
        sandbox.add_device_link("ttyUSB0", terminal->slave_path());
        sandbox.add_usb_device("ttyUSB0", "067b", "2303");
        ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);

        const std::string reply = qor_test::sign(kBody, kKey);
        terminal->play([&reply](TerminalStandIn& t) {
            // If no request comes within 5 s the script ends without unplugging anything, and the
            // checks on the error below fail instead of the test hanging.
            if (t.receive(5000ms).empty()) return;
            t.send(reply.substr(0, reply.size() / 2));
            std::this_thread::sleep_for(100ms);  // well inside the 300 ms read window
            t.unplug();
        });
        ASSERT_EQ(QOR_SendDataByUsb(L"{\"sale\":\"8.20\"}", 5000), 0);
        auto started = Clock::now();
        EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
        // The limit lies below the 5000 given to the send, so a wait that only ended by running
        // out its time would fail here.
        EXPECT_LT(Clock::now() - started, 3s);
        terminal->join();
        EXPECT_EQ(QOR_GetErrorCode(), 2);
        EXPECT_EQ(narrow(QOR_GetErrorMessage()), "Unable to read data.");

        // Plugged in again: a new line behind the same device name.
        terminal = std::make_unique<TerminalStandIn>();
        unlink("/dev/ttyUSB0");
        sandbox.add_device_link("ttyUSB0", terminal->slave_path());
        terminal->play([&reply](TerminalStandIn& t) {
            if (t.receive(5000ms).empty()) return;
            t.send(reply);
        });
        // There is no new QOR_InitUsbConnection before this send: the connector that saw the
        // failure has to open the replugged adapter by itself.
        ASSERT_EQ(QOR_SendDataByUsb(L"{\"sale\":\"8.20\"}", 5000), 0);
        started = Clock::now();
        EXPECT_EQ(narrow(QOR_WaitForResponse()), kBody);
        EXPECT_LT(Clock::now() - started, 3s);
        terminal->join();
        EXPECT_EQ(QOR_GetErrorCode(), 0);
        QOR_ReleaseUsbConnection();
    }
    // Threads and descriptors may take a moment to go, so the counts are polled up to a bound. The
    // comparison is for equality, so ending below the baseline fails too.
    EXPECT_EQ(wait_for_thread_count(threads_before, 10s), threads_before);
    EXPECT_EQ(wait_for_descriptor_count(descriptors_before, 5s), descriptors_before) << "descriptors left:\n"
                                                                                     << joined(descriptor_targets());
}

// How far the terminal has got when the other thread steps in: request taken and nothing sent,
// half the reply sent, or the whole reply sent so that its delivery races with the release.
enum class Stage { after_send, middle_of_reply, reply_complete };

struct StageCase {
    const char* name;
    Stage stage;
};

// Runs two ways of ending the connection at three stages, six rounds in all. Each round ends a
// transaction from another thread, then proves with a second transaction that the library still
// works.
TEST(UsbReleaseRace, ReleaseOrInitFromAnotherThreadMidReplyEndsTheWaitCleanly) {
    QOR_SKIP_WITHOUT_USB_SANDBOX();
    const std::vector<StageCase> stages = {
        {"after the send, before the wait", Stage::after_send},
        {"in the middle of the reply", Stage::middle_of_reply},
        {"just as the reply completes", Stage::reply_complete},
    };
    QOR_ReleaseUsbConnection();
    QOR_ReleaseIpConnection();
    const std::size_t threads_before = thread_count();
    const std::size_t descriptors_before = descriptor_count();
    {
        usb_test::UsbSandbox sandbox;
        sandbox.add_usb_device("ttyUSB0", "067b", "2303");
        const std::string reply = qor_test::sign(kBody, kKey);
        for (const bool init_again : {false, true}) {
            for (const StageCase& stage : stages) {
                SCOPED_TRACE(std::string(init_again ? "QOR_InitUsbConnection " : "QOR_ReleaseUsbConnection ") +
                             stage.name);
                auto terminal = std::make_unique<TerminalStandIn>();
                unlink("/dev/ttyUSB0");
                sandbox.add_device_link("ttyUSB0", terminal->slave_path());
                ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
                // A promise can be set only once, so each round has its own. The script holds it
                // by reference, which is why the terminal is joined before the round ends.
                std::promise<void> reached;
                terminal->play([&](TerminalStandIn& t) {
                    // Without a request the promise stays unset, and the 10 s waits below report
                    // that as a failure.
                    if (t.receive(5000ms).empty()) return;
                    if (stage.stage == Stage::middle_of_reply) {
                        t.send(reply.substr(0, reply.size() / 2));
                        // Inside the 300 ms window: the rest is still to come.
                        std::this_thread::sleep_for(100ms);
                    } else if (stage.stage == Stage::reply_complete) {
                        t.send(reply);
                    }
                    reached.set_value();
                });
                const auto end_it = [init_again] {
                    if (init_again) {
                        EXPECT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
                    } else {
                        QOR_ReleaseUsbConnection();
                    }
                };
                ASSERT_EQ(QOR_SendDataByUsb(L"{\"sale\":\"8.20\"}", 10000), 0);
                std::future<void> stage_reached = reached.get_future();
                // Here the connection is ended and the thread joined before the wait begins, so
                // the order is fixed and only an empty answer is right. The other stages run
                // against a wait that may already be in progress.
                if (stage.stage == Stage::after_send) {
                    ASSERT_EQ(stage_reached.wait_for(10s), std::future_status::ready);
                    std::thread(end_it).join();
                    EXPECT_EQ(narrow(QOR_WaitForResponse()), "");
                } else {
                    // This thread uses the round's locals by reference, so it is joined before
                    // anything is checked. It acts only once the terminal reports its stage, while
                    // the main thread goes on into the wait.
                    std::thread other([&] {
                        EXPECT_EQ(stage_reached.wait_for(10s), std::future_status::ready);
                        end_it();
                    });
                    const auto started = Clock::now();
                    const std::string got = narrow(QOR_WaitForResponse());
                    other.join();
                    // The whole reply or none at all, never a part of one.
                    EXPECT_TRUE(got.empty() || got == kBody) << got;
                    EXPECT_LT(Clock::now() - started, 3s);
                }
                terminal->join();
                EXPECT_FALSE(qor::PosUsbConnector::is_job_still_running());

                // Whole again.
                if (!init_again) {
                    // In the other rounds end_it has already made a new connector, and this
                    // transaction must run on that one.
                    ASSERT_EQ(QOR_InitUsbConnection(wide(kKey).c_str()), 0);
                }
                terminal->play([&reply](TerminalStandIn& t) {
                    if (!t.receive(5000ms).empty()) t.send(reply);
                });
                ASSERT_EQ(QOR_SendDataByUsb(L"{\"next\":1}", 5000), 0);
                EXPECT_EQ(narrow(QOR_WaitForResponse()), kBody);
                terminal->join();
                // The next round then starts with no connector, as the first one did.
                QOR_ReleaseUsbConnection();
            }
        }
    }
    // Compared once after all six rounds, so a thread or descriptor left by one of them shows
    // here.
    EXPECT_EQ(wait_for_thread_count(threads_before, 10s), threads_before);
    EXPECT_EQ(wait_for_descriptor_count(descriptors_before, 5s), descriptors_before) << "descriptors left:\n"
                                                                                     << joined(descriptor_targets());
}

}  // namespace
}  // namespace reliability
