// The binding state: its initial form, the helpers that fill and clear it,
// the two error getters, the callbacks the connectors report into, and the
// wrapper that keeps exceptions away from the host.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cwchar>
#include <stdexcept>
#include <thread>

#include "binding/export_guard.h"
#include "binding_fixture.h"

namespace binding_test {
namespace {

using namespace qor_pos_sdk_binding;

// Runs first in this executable, before any export has touched the state.
TEST(BindingInitialState, GettersGiveZeroAndTheEmptyText) {
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    const wchar_t* message = QOR_GetErrorMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message[0], L'\0');
    for (auto slot : {&BindingState::g_key, &BindingState::g_ip_address, &BindingState::g_log_file_dir,
                      &BindingState::g_error_msg, &BindingState::g_response}) {
        EXPECT_EQ(stored(slot), L"<null>");
    }
    EXPECT_EQ(busy_flag(), 0);
    EXPECT_EQ(usb_connector(), nullptr);
    EXPECT_EQ(ip_connector(), nullptr);
}

using BindingStateTest = BindingTest;

TEST_F(BindingStateTest, SecondErrorReplacesTheFirst) {
    EXPECT_EQ(QOR_UpdateKey(nullptr), -1);
    EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
    EXPECT_EQ(error_message(), L"Key must be a valid value");

    EXPECT_EQ(QOR_SendDataByIp(L"{}", 100), -1);
    EXPECT_EQ(QOR_GetErrorCode(), NULL_CONNECTOR_ERROR);
    EXPECT_EQ(error_message(), L"The PosIpConnector object is NULL");
}

TEST_F(BindingStateTest, ReadingTheMessageTwiceGivesTheSameText) {
    save_error_code(3, "Unable to write data.");
    const wchar_t* first = QOR_GetErrorMessage();
    const wchar_t* second = QOR_GetErrorMessage();
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::wstring(second), L"Unable to write data.");
    EXPECT_EQ(QOR_GetErrorCode(), 3);  // reading cleared nothing
}

struct RefusalCase {
    const char* helper;
    const wchar_t* value;
};

class StoredValueRefusal : public BindingTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused key or address records -10001 with its own message and leaves
// the value accepted before in place.
TEST_P(StoredValueRefusal, KeepsTheOldValue) {
    const bool key = std::string(GetParam().helper) == "set_key";
    auto helper = key ? &set_key : &set_ip_address;
    auto slot = key ? &BindingState::g_key : &BindingState::g_ip_address;
    const wchar_t* message = key ? L"Key must be a valid value" : L"IP address must be a valid value";

    ASSERT_EQ(helper(L"old \u00ff value"), 0);  // U+00FF is the last unit that narrows
    EXPECT_EQ(helper(GetParam().value), -1);
    EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
    EXPECT_EQ(error_message(), message);
    EXPECT_EQ(stored(slot), L"old \u00ff value");
}

INSTANTIATE_TEST_SUITE_P(NullEmptyOrWide, StoredValueRefusal,
                         ::testing::Values(RefusalCase{"set_key", nullptr}, RefusalCase{"set_key", L""},
                                           RefusalCase{"set_key", L"key\u0100"}, RefusalCase{"set_key", L"\u20ac"},
                                           RefusalCase{"set_ip_address", nullptr}, RefusalCase{"set_ip_address", L""},
                                           RefusalCase{"set_ip_address", L"127.0.0.1\u0100"}));

TEST_F(BindingStateTest, ResetAllStatesClearsEverythingButTheConnectors) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(set_log_directory(path_in_scratch("logs").c_str()), 0);
    save_error_code(6, "Unable to read data.");
    set_response("{\"status\":\"APPROVED\"}");
    set_busy_flag(-1);

    reset_all_states(Transport::ip);

    for (auto slot : {&BindingState::g_key, &BindingState::g_ip_address, &BindingState::g_log_file_dir,
                      &BindingState::g_error_msg, &BindingState::g_response}) {
        EXPECT_EQ(stored(slot), L"<null>");
    }
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(error_message(), L"");
    EXPECT_EQ(busy_flag(), 0);
    EXPECT_NE(ip_connector(), nullptr);
}

TEST_F(BindingStateTest, ResetResponseStatesKeepsKeyAddressAndLogDirectory) {
    ASSERT_EQ(set_key(L"key"), 0);
    ASSERT_EQ(set_ip_address(L"::1"), 0);
    ASSERT_EQ(set_log_directory(path_in_scratch("logs").c_str()), 0);
    save_error_code(8, "Invalid hash.");
    set_response("OK");
    set_busy_flag(-1);

    reset_response_states();

    EXPECT_EQ(stored(&BindingState::g_key), L"key");
    EXPECT_EQ(stored(&BindingState::g_ip_address), L"::1");
    EXPECT_EQ(stored(&BindingState::g_log_file_dir), path_in_scratch("logs"));
    EXPECT_EQ(stored(&BindingState::g_error_msg), L"<null>");
    EXPECT_EQ(stored(&BindingState::g_response), L"<null>");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_EQ(busy_flag(), 0);
}

TEST(BindingCopy, CopyWcharCopiesUpToAndWithTheNul) {
    EXPECT_EQ(copy_wchar(nullptr), nullptr);
    WideText empty = copy_wchar(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], L'\0');
    const wchar_t source[] = L"caf\u00e9";
    WideText copy = copy_wchar(source);
    EXPECT_NE(copy.get(), source);
    EXPECT_EQ(std::wmemcmp(copy.get(), source, 5), 0);
}

// A message pointer the host holds must stay readable while other threads
// replace the error; ASan reports any read of a freed text.
TEST_F(BindingStateTest, MessagePointerSurvivesConcurrentReplacement) {
    const std::wstring short_text = L"Invalid hash.";
    const std::wstring long_text(300, L'x');
    save_error_code(1, "Invalid hash.");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            save_error_code(i % 2 ? 8 : 2, i % 2 ? "Invalid hash." : std::string(300, 'x'));
        }
        done = true;
    });
    int checked = 0;
    while (!done || checked < 10) {
        const wchar_t* held = QOR_GetErrorMessage();
        const std::wstring first(held);
        std::this_thread::yield();  // let the writer replace it meanwhile
        EXPECT_TRUE(first == short_text || first == long_text);
        EXPECT_EQ(std::wstring(held), first);  // unchanged until this thread asks again
        ++checked;
    }
    writer.join();
}

// Callbacks land from worker threads while host threads read the getters.
TEST_F(BindingStateTest, CallbacksAndGettersRaceSafely) {
    std::thread reporter([] {
        for (int i = 0; i < 500; ++i) {
            qor::ip_callback::on_received_response("{\"n\":" + std::to_string(i) + "}");
            qor::ip_callback::on_operation_error(qor::PosConnectorException(6, "Unable to read data."));
            qor::ip_callback::on_operation_timeout();
        }
    });
    for (int i = 0; i < 500; ++i) {
        const int code = QOR_GetErrorCode();
        EXPECT_TRUE(code == 0 || code == 6);
        const std::wstring message = QOR_GetErrorMessage();
        EXPECT_TRUE(message.empty() || message == L"Unable to read data.");
    }
    reporter.join();
    EXPECT_EQ(busy_flag(), 0);
}

struct CallbackCase {
    const char* name;
    void (*report)();
    const wchar_t* reply;  // expected afterwards
    int code;
    const wchar_t* message;
    int busy;
};

class CallbackEffect : public BindingTest, public ::testing::WithParamInterface<CallbackCase> {};

// Each callback changes exactly its own items; the ones ending a request
// clear the busy flag. The earlier error is the transaction's record, which
// the callbacks write (a thread's own failed call would be older than any
// of them).
TEST_P(CallbackEffect, ChangesOnlyItsOwnItems) {
    set_response("earlier reply");
    set_transaction_error(5, "Unable to write data.");
    set_busy_flag(-1);

    GetParam().report();

    EXPECT_EQ(stored(&BindingState::g_response), GetParam().reply);
    EXPECT_EQ(QOR_GetErrorCode(), GetParam().code);
    EXPECT_EQ(error_message(), GetParam().message);
    EXPECT_EQ(busy_flag(), GetParam().busy);
}

INSTANTIATE_TEST_SUITE_P(
    EachCallback, CallbackEffect,
    ::testing::Values(
        CallbackCase{"waiting", [] { qor::ip_callback::on_waiting_response(); }, L"earlier reply", 5,
                     L"Unable to write data.", -1},
        CallbackCase{"received", [] { qor::ip_callback::on_received_response("{\"amount\":\"caf\xe9\"}"); },
                     L"{\"amount\":\"caf\u00e9\"}", 5, L"Unable to write data.", 0},
        CallbackCase{"timeout", [] { qor::ip_callback::on_operation_timeout(); }, L"earlier reply", 5,
                     L"Unable to write data.", 0},
        CallbackCase{"error",
                     [] { qor::ip_callback::on_operation_error(qor::PosConnectorException(8, "Invalid hash.")); },
                     L"earlier reply", 8, L"Invalid hash.", 0}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

struct EscapeCase {
    const char* name;
    void (*raise)();
    const wchar_t* message;
};

class EscapingFailure : public BindingTest, public ::testing::WithParamInterface<EscapeCase> {};

// Whatever escapes an export is recorded as -10003 and the export answers -1
// (the empty text for a string export). Inside a transaction (a send after
// its hand-over, a wait) it ends that transaction: every thread reads it and
// the busy flag goes back to 0. Elsewhere it is the calling thread's own and
// the busy flag stays.
TEST_P(EscapingFailure, IsRecordedAndAnsweredWithFailure) {
    for (const bool in_transaction : {true, false}) {
        SCOPED_TRACE(in_transaction ? "in a transaction" : "outside a transaction");
        QOR_ReleaseIpConnection();
        set_busy_flag(-1);
        std::optional<TransactionScope> scope;
        if (in_transaction) scope.emplace();
        EXPECT_EQ(guard_export(-1,
                               [this] {
                                   GetParam().raise();
                                   return 0;
                               }),
                  -1);
        scope.reset();
        EXPECT_EQ(QOR_GetErrorCode(), ALLOCATION_ERROR);
        EXPECT_EQ(error_message(), GetParam().message);
        EXPECT_EQ(busy_flag(), in_transaction ? 0 : -1);
        EXPECT_EQ(error_seen_by_another_thread().first, in_transaction ? ALLOCATION_ERROR : 0);
    }

    const wchar_t* text = guard_export(empty_wide_text(), [this]() -> const wchar_t* {
        GetParam().raise();
        return L"never";
    });
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], L'\0');

    save_error_code(0, "");
    guard_void_export([this] { GetParam().raise(); });
    EXPECT_EQ(QOR_GetErrorCode(), ALLOCATION_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EscapingFailure,
                         ::testing::Values(EscapeCase{"memory", [] { throw std::bad_alloc(); }, L"Out of memory"},
                                           EscapeCase{"error", [] { throw std::runtime_error("no thread"); },
                                                      L"Unexpected failure: no thread"},
                                           EscapeCase{"other", [] { throw 42; }, L"Unexpected failure"}),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace binding_test
