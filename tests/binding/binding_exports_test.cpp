// The exports' argument checks and state rules that need no terminal: Init,
// Release, sending without a connector or with bad arguments, the busy flag,
// key and address updates, the wait and the cancel with nothing running, and
// the rule of the active connector.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "binding_fixture.h"

namespace binding_test {
namespace {

using namespace qor_pos_sdk_binding;
using Clock = std::chrono::steady_clock;

using ExportsTest = BindingTest;

// --- Init ---------------------------------------------------------------

TEST_F(ExportsTest, InitUsbStoresTheKeyAndCreatesTheConnector) {
    ASSERT_EQ(QOR_InitUsbConnection(L"0123456789"), 0);
    // This check is fatal because the next line dereferences the pointer, and a null connector
    // would otherwise crash the whole test run.
    ASSERT_NE(usb_connector(), nullptr);
    // The key is held twice: the connector has narrow text, the state a wide copy, so both are
    // compared.
    EXPECT_EQ(usb_connector()->get_key(), "0123456789");
    EXPECT_EQ(stored(&BindingState::g_key), L"0123456789");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
}

TEST_F(ExportsTest, SecondInitUsbDeletesTheFirstConnector) {
    ASSERT_EQ(QOR_InitUsbConnection(L"first"), 0);
    // A weak pointer watches the connector without keeping it alive. The shared pointer the helper
    // returns dies at the end of this statement, so expired() later turns true only if the second
    // init dropped the state's reference.
    std::weak_ptr<qor::PosUsbConnector> first = usb_connector();
    ASSERT_EQ(QOR_InitUsbConnection(L"second"), 0);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(usb_connector()->get_key(), "second");
}

// Deriving from BindingTest gives each parameter its own release before and after, so no case
// inherits a connector or key from the one before.
class InitUsbRefusal : public BindingTest, public ::testing::WithParamInterface<const wchar_t*> {};

// A refused key leaves no USB connector: the one before is gone as well.
TEST_P(InitUsbRefusal, LeavesNoConnector) {
    // The accepted init gives the refusal something to remove; from a fresh state the null checks
    // below would hold without the export doing anything.
    ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);
    std::weak_ptr<qor::PosUsbConnector> earlier = usb_connector();

    EXPECT_EQ(QOR_InitUsbConnection(GetParam()), -1);
    EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
    EXPECT_EQ(error_message(), L"Key must be a valid value");
    EXPECT_EQ(usb_connector(), nullptr);
    EXPECT_TRUE(earlier.expired());
    // The earlier "key" is gone too. A refused set_key alone keeps the old value, so the init must
    // clear the state before it looks at the new key.
    EXPECT_EQ(stored(&BindingState::g_key), L"<null>");
}

INSTANTIATE_TEST_SUITE_P(NullEmptyOrWide, InitUsbRefusal, ::testing::Values(nullptr, L"", L"key\u0100", L"\u20ac"));

// One refused call: the two arguments, the message that names the culprit, and what the state
// holds for the address. "<null>" is the marker stored() gives for a null item.
struct InitIpCase {
    const wchar_t* address;
    const wchar_t* key;
    const wchar_t* message;
    const wchar_t* stored_address;  // afterwards
};

class InitIpRefusal : public BindingTest, public ::testing::WithParamInterface<InitIpCase> {};

// The address is checked first; a refused address leaves the key unlooked-at.
TEST_P(InitIpRefusal, RecordsWhichArgumentWasRefused) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    std::weak_ptr<qor::PosIpAddressConnector> earlier = ip_connector();

    EXPECT_EQ(QOR_InitIpConnection(GetParam().address, GetParam().key), -1);
    EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
    EXPECT_EQ(error_message(), GetParam().message);
    EXPECT_EQ(stored(&BindingState::g_ip_address), GetParam().stored_address);
    EXPECT_EQ(stored(&BindingState::g_key), L"<null>");
    EXPECT_EQ(ip_connector(), nullptr);
    EXPECT_TRUE(earlier.expired());
}

// The row with two nulls fixes the order: both arguments are bad and the address message wins.
// U+0131 has the low byte 0x31, the digit 1, so code that merely cut units down to a byte would
// read that row as a valid 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Arguments, InitIpRefusal,
    ::testing::Values(InitIpCase{nullptr, L"key", L"IP address must be a valid value", L"<null>"},
                      InitIpCase{L"", L"key", L"IP address must be a valid value", L"<null>"},
                      InitIpCase{L"127.0.0.\u0131", L"key", L"IP address must be a valid value", L"<null>"},
                      InitIpCase{nullptr, nullptr, L"IP address must be a valid value", L"<null>"},
                      InitIpCase{L"127.0.0.1", nullptr, L"Key must be a valid value", L"127.0.0.1"},
                      InitIpCase{L"127.0.0.1", L"", L"Key must be a valid value", L"127.0.0.1"},
                      InitIpCase{L"127.0.0.1", L"k\u0394y", L"Key must be a valid value", L"127.0.0.1"}));

// The form of the address is the connector's business, when it sends.
TEST_F(ExportsTest, InitIpAcceptsAnyAddressText) {
    ASSERT_EQ(QOR_InitIpConnection(L"no address at all", L"key"), 0);
    ASSERT_NE(ip_connector(), nullptr);
    EXPECT_EQ(ip_connector()->get_key(), "key");
    EXPECT_EQ(stored(&BindingState::g_ip_address), L"no address at all");
}

TEST_F(ExportsTest, InitClearsTheEarlierOutcome) {
    save_error_code(8, "Invalid hash.");
    set_response("OK");
    // In the busy flag -1 means a request is in flight and 0 means idle. The init below succeeds
    // despite the flag and resets it, unlike a send, which is refused.
    set_busy_flag(-1);
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(stored(&BindingState::g_response), L"<null>");
    EXPECT_EQ(busy_flag(), 0);
}

// --- Release --------------------------------------------------------------

TEST_F(ExportsTest, ReleaseWithoutConnectorClearsTheState) {
    ASSERT_EQ(set_key(L"key"), 0);
    ASSERT_EQ(set_ip_address(L"127.0.0.1"), 0);
    ASSERT_EQ(set_log_directory(path_in_scratch("logs").c_str()), 0);
    save_error_code(4, "Unable to connect.");
    set_response("OK");
    set_busy_flag(-1);
    {
        // A USB request in flight: an earlier test's IP request must not
        // make it look like the other kind's.
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        binding_state().g_transaction.kind = Transport::usb;
    }

    QOR_ReleaseUsbConnection();

    for (auto slot : {&BindingState::g_key, &BindingState::g_ip_address, &BindingState::g_log_file_dir,
                      &BindingState::g_error_msg, &BindingState::g_response}) {
        EXPECT_EQ(stored(slot), L"<null>");
    }
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(busy_flag(), 0);
}

// Each Release export deletes its own kind only.
TEST_F(ExportsTest, ReleaseLeavesTheOtherKindInPlace) {
    ASSERT_EQ(QOR_InitUsbConnection(L"usb key"), 0);
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"ip key"), 0);
    std::weak_ptr<qor::PosIpAddressConnector> ip = ip_connector();

    QOR_ReleaseIpConnection();
    EXPECT_TRUE(ip.expired());
    ASSERT_NE(usb_connector(), nullptr);
    // Both kinds share one stored key, so releasing the IP side clears it even while the USB
    // connector lives on.
    EXPECT_EQ(stored(&BindingState::g_key), L"<null>");

    // The IP connector was just released, so it is made again; the second half needs both kinds
    // present to show the opposite direction.
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"ip key"), 0);
    std::weak_ptr<qor::PosUsbConnector> usb = usb_connector();
    QOR_ReleaseUsbConnection();
    EXPECT_TRUE(usb.expired());
    EXPECT_NE(ip_connector(), nullptr);
}

// --- Sending ----------------------------------------------------------------

using SendExport = int (*)(const wchar_t*, int);

// One row of bad arguments. The export is held as a function pointer so the same test body serves
// both transports, and the name becomes the test's suffix.
struct SendArgumentCase {
    const char* name;
    SendExport send;
    const wchar_t* request;
    int timeout;
};

class SendArgumentRefusal : public BindingTest, public ::testing::WithParamInterface<SendArgumentCase> {};

// Bad arguments are refused before anything else: even while busy, and
// without touching the stored reply or the busy flag.
TEST_P(SendArgumentRefusal, LeavesReplyAndBusyFlag) {
    // Only an IP connector exists. The USB rows still expect INVALID_VALUE_ERROR, which shows that
    // the arguments are checked before the connector is looked for.
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    set_response("kept reply");
    set_busy_flag(-1);

    EXPECT_EQ(GetParam().send(GetParam().request, GetParam().timeout), -1);
    EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
    EXPECT_EQ(error_message(), L"The data or timeout has invalid value");
    EXPECT_EQ(stored(&BindingState::g_response), L"kept reply");
    EXPECT_EQ(busy_flag(), -1);
}

// Each row has exactly one bad argument, the other being valid, so the refusal can have only one
// cause. GoogleTest requires the names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    BothTransports, SendArgumentRefusal,
    ::testing::Values(SendArgumentCase{"usb_null", &QOR_SendDataByUsb, nullptr, 1000},
                      SendArgumentCase{"usb_empty", &QOR_SendDataByUsb, L"", 1000},
                      SendArgumentCase{"usb_timeout_zero", &QOR_SendDataByUsb, L"{}", 0},
                      SendArgumentCase{"usb_timeout_negative", &QOR_SendDataByUsb, L"{}", -1},
                      SendArgumentCase{"usb_wide_unit", &QOR_SendDataByUsb, L"{\"sum\":\"5\u20ac\"}", 1000},
                      SendArgumentCase{"ip_null", &QOR_SendDataByIp, nullptr, 1000},
                      SendArgumentCase{"ip_empty", &QOR_SendDataByIp, L"", 1000},
                      SendArgumentCase{"ip_timeout_zero", &QOR_SendDataByIp, L"{}", 0},
                      SendArgumentCase{"ip_timeout_negative", &QOR_SendDataByIp, L"{}", -1},
                      SendArgumentCase{"ip_wide_unit", &QOR_SendDataByIp, L"{\"n\":\"\u0100\"}", 1000}),
    [](const ::testing::TestParamInfo<SendArgumentCase>& info) { return std::string(info.param.name); });

struct MissingConnectorCase {
    const char* name;
    SendExport send;
    const wchar_t* message;
};

class SendWithoutConnector : public BindingTest, public ::testing::WithParamInterface<MissingConnectorCase> {};

// Without its own kind of connector a send fails with -10004 after clearing
// the earlier error and reply; the other kind does not stand in.
TEST_P(SendWithoutConnector, ClearsTheOutcomeAndFails) {
    for (bool other_kind_exists : {false, true}) {
        SCOPED_TRACE(other_kind_exists ? "other kind exists" : "no connector");
        if (other_kind_exists) {
            // Comparing the function pointer tells which transport is under test, so the connector
            // created is the one that send must not use.
            if (GetParam().send == &QOR_SendDataByUsb) {
                ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
            } else {
                ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);
            }
        }
        // The old outcome is planted after the init, because a successful init clears error and
        // reply and would leave the send nothing to clear.
        save_error_code(3, "Unable to write data.");
        set_response("earlier reply");

        EXPECT_EQ(GetParam().send(L"{\"type\":\"sale\"}", 1000), -1);
        EXPECT_EQ(QOR_GetErrorCode(), NULL_CONNECTOR_ERROR);
        EXPECT_EQ(error_message(), GetParam().message);
        EXPECT_EQ(stored(&BindingState::g_response), L"<null>");
        // A flag left at -1 here would make the next send fail as if a transaction were in flight.
        EXPECT_EQ(busy_flag(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothTransports, SendWithoutConnector,
    ::testing::Values(MissingConnectorCase{"usb", &QOR_SendDataByUsb, L"The PosUsbConnector object is NULL"},
                      MissingConnectorCase{"ip", &QOR_SendDataByIp, L"The PosIpConnector object is NULL"}),
    [](const ::testing::TestParamInfo<MissingConnectorCase>& info) { return std::string(info.param.name); });

// While a request is in flight a send is refused with -10005 for the calling
// thread only: nothing is sent, and the outcome in flight is untouched for
// every other thread.
TEST_F(ExportsTest, SendWhileBusyIsRefusedForTheCallerOnly) {
    // The transaction's record is used because every thread reads it; the test needs an error that
    // a second thread can still see after this one has been refused.
    set_transaction_error(3, "Unable to write data.");
    set_response("earlier reply");
    set_busy_flag(-1);
    // No connector exists, yet the expected code is the in-flight one: the busy check comes before
    // the connector check.
    for (SendExport send : {&QOR_SendDataByUsb, &QOR_SendDataByIp}) {
        EXPECT_EQ(send(L"{}", 1000), -1);
        EXPECT_EQ(QOR_GetErrorCode(), QOR_TRANSACTION_IN_FLIGHT_ERROR);
        EXPECT_EQ(error_message(), L"A transaction is already in flight");
        EXPECT_EQ(error_seen_by_another_thread(), std::make_pair(3, std::wstring(L"Unable to write data.")));
        EXPECT_EQ(stored(&BindingState::g_response), L"earlier reply");
        EXPECT_EQ(busy_flag(), -1);
    }
    // The arguments are still checked first.
    EXPECT_EQ(QOR_SendDataByIp(L"", 1000), -1);
    EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
}

// --- Key and address updates ----------------------------------------------

TEST_F(ExportsTest, UpdateKeyWithoutConnectorStoresTheKeyAndFails) {
    EXPECT_EQ(QOR_UpdateKey(L"new key"), -1);
    EXPECT_EQ(QOR_GetErrorCode(), NULL_CONNECTOR_ERROR);
    EXPECT_EQ(error_message(), L"The PosUsbConnector or PosIpConnector object is NULL");
    // A result of -1 does not mean nothing changed: the key was valid and is stored before the
    // missing connector is reported.
    EXPECT_EQ(stored(&BindingState::g_key), L"new key");
}

TEST_F(ExportsTest, RefusedKeyUpdateChangesNoKey) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"old key"), 0);
    // The cast is needed because the list's element type is deduced, and a bare nullptr beside
    // wide literals would give conflicting types.
    for (const wchar_t* key : {static_cast<const wchar_t*>(nullptr), L"", L"key\u0100"}) {
        EXPECT_EQ(QOR_UpdateKey(key), -1);
        EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
        EXPECT_EQ(error_message(), L"Key must be a valid value");
        EXPECT_EQ(stored(&BindingState::g_key), L"old key");
        EXPECT_EQ(ip_connector()->get_key(), "old key");
    }
}

// The key goes to the active connector: the only one, or the USB one when
// both exist; the other keeps its own key (its terminal may use another).
TEST_F(ExportsTest, UpdateKeyReachesTheActiveConnector) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"ip key"), 0);
    EXPECT_EQ(QOR_UpdateKey(L"second \u00e9"), 0);
    EXPECT_EQ(ip_connector()->get_key(), "second \xe9");

    ASSERT_EQ(QOR_InitUsbConnection(L"usb key"), 0);
    EXPECT_EQ(QOR_UpdateKey(L"third"), 0);
    EXPECT_EQ(usb_connector()->get_key(), "third");
    EXPECT_EQ(ip_connector()->get_key(), "second \xe9");
    EXPECT_EQ(stored(&BindingState::g_key), L"third");
}

TEST_F(ExportsTest, UpdateIpAddressWithoutConnectorStoresTheAddressAndFails) {
    ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);  // a USB connector does not stand in
    EXPECT_EQ(QOR_UpdateIpAddress(L"10.1.2.3"), -1);
    EXPECT_EQ(QOR_GetErrorCode(), NULL_CONNECTOR_ERROR);
    EXPECT_EQ(error_message(), L"The PosIpConnector object is NULL");
    EXPECT_EQ(stored(&BindingState::g_ip_address), L"10.1.2.3");
}

TEST_F(ExportsTest, UpdateIpAddressKeepsAnEarlierErrorOrRefusesTheAddress) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    save_error_code(7, "Invalid IP address.");
    // A caller must judge this export by its return value, since an older error code can remain
    // after a success.
    EXPECT_EQ(QOR_UpdateIpAddress(L"0:0:0:0:0:0:0:1"), 0);
    EXPECT_EQ(stored(&BindingState::g_ip_address), L"0:0:0:0:0:0:0:1");
    EXPECT_EQ(QOR_GetErrorCode(), 7);  // success clears nothing

    for (const wchar_t* address : {static_cast<const wchar_t*>(nullptr), L"", L"::\u0101"}) {
        EXPECT_EQ(QOR_UpdateIpAddress(address), -1);
        EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
        EXPECT_EQ(error_message(), L"IP address must be a valid value");
        EXPECT_EQ(stored(&BindingState::g_ip_address), L"0:0:0:0:0:0:0:1");
    }
}

// --- Wait and cancel with nothing running ----------------------------------

TEST_F(ExportsTest, WaitWithNothingInFlightReturnsTheEmptyTextAtOnce) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    // The flag is 0, so the wait must give the empty text although a reply is stored; the flag
    // decides, not the presence of a reply.
    set_response("reply of an earlier transaction");
    const auto start = Clock::now();
    const wchar_t* reply = QOR_WaitForResponse();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply[0], L'\0');
}

// Busy with no connector to read from: the wait goes on at once and gives the
// stored reply; the pointer outlives a cancel and new replies from other threads.
TEST_F(ExportsTest, WaitReplyPointerOutlivesCancelAndNewReplies) {
    set_response("{\"status\":\"APPROVED\"}");
    set_busy_flag(-1);
    const wchar_t* reply = QOR_WaitForResponse();
    ASSERT_EQ(std::wstring(reply), L"{\"status\":\"APPROVED\"}");

    // The cancel drops the stored reply, then 200 replies of 100 to 299 characters replace one
    // another, so a text freed too early would probably be overwritten or caught by
    // AddressSanitizer.
    std::thread other([] {
        EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
        for (int i = 0; i < 200; ++i) qor::ip_callback::on_received_response(std::string(100 + i, 'r'));
    });
    // Joining first makes sure that the second read of the pointer comes after all the
    // replacements.
    other.join();
    EXPECT_EQ(std::wstring(reply), L"{\"status\":\"APPROVED\"}");
}

TEST_F(ExportsTest, CancelWithoutConnectorClearsTheOutcome) {
    save_error_code(2, "Unable to read data.");
    set_response("OK");
    set_busy_flag(-1);
    // Cancelling succeeds even without a connector, and it resets a flag that no running job would
    // ever clear.
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(error_message(), L"");
    EXPECT_EQ(stored(&BindingState::g_response), L"<null>");
    EXPECT_EQ(busy_flag(), 0);
}

// A job that has already ended costs the cancel no waiting.
TEST_F(ExportsTest, CancelWithIdleConnectorsReturnsPromptly) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);
    save_error_code(9, "No USB device found.");
    const auto start = Clock::now();
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    QOR_ReleaseUsbConnection();
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);
    // Time is still counted from the first start, so the limit covers both cancels and the release
    // between them. The second cancel finds only the IP connector.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1800));
}

// Host threads calling every export at once, with nothing to reach: under
// ThreadSanitizer this shows the state and the connectors change hands safely.
TEST_F(ExportsTest, ExportsFromSeveralThreadsAtOnce) {
    // Written by the lifecycle thread and read by the other two, so it must be atomic; a plain
    // bool would itself be a data race.
    std::atomic<bool> stop{false};
    std::thread lifecycle([&] {
        // These 100 rounds set the length of the test, as the other loops run until they end.
        // Results are ignored because they depend on how the threads interleave.
        for (int i = 0; i < 100; ++i) {
            QOR_InitIpConnection(L"127.0.0.1", L"key");
            QOR_InitUsbConnection(L"key");
            QOR_ReleaseIpConnection();
            QOR_ReleaseUsbConnection();
        }
        stop = true;
    });
    std::thread updates([&] {
        while (!stop) {
            QOR_UpdateKey(L"other key");
            QOR_UpdateIpAddress(L"127.0.0.2");
            // The empty text is refused at the argument check, so no job starts and the busy flag
            // is never raised, which keeps the waits below from blocking.
            QOR_SendDataByUsb(L"", 10);
        }
    });
    while (!stop) {
        QOR_WaitForResponse();
        QOR_CancelWaitingPosTerminal();
        QOR_GetErrorCode();
        QOR_GetErrorMessage();
    }
    // Both threads use the local flag and must end before it goes out of scope; destroying a
    // thread that is still joinable would also terminate the process.
    lifecycle.join();
    updates.join();
}

}  // namespace
}  // namespace binding_test
