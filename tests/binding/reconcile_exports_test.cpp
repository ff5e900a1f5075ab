// The reply reference and the late answers at the binding: which send takes
// a named reference over, and how the answers both connectors report late
// are kept for the till and handed over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding_fixture.h"

namespace binding_test {
namespace {

using namespace qor_pos_sdk_binding;

using ReconcileTest = BindingTest;

TEST_F(ReconcileTest, AReferenceMustBeANarrowableText) {
    for (const wchar_t* refused : {static_cast<const wchar_t*>(nullptr), L"", L"ref\u0100", L"\u20ac"}) {
        EXPECT_EQ(QOR_SetReplyReference(refused), -1);
        EXPECT_EQ(QOR_GetErrorCode(), INVALID_VALUE_ERROR);
        EXPECT_EQ(error_message(), L"The reply reference must be a valid value");
    }
    EXPECT_EQ(QOR_SetReplyReference(L"SALE-\u00e91"), 0);
}

// The next accepted send of either kind takes the reference over; a send
// refused before it leaves it named, and the send after it has none. The
// address is no IP address, so each send ends at the connector at once.
TEST_F(ReconcileTest, TheNextAcceptedSendTakesTheReferenceOver) {
    ASSERT_EQ(QOR_InitIpConnection(L"no address", L"key"), 0);
    const auto connector = ip_connector();
    ASSERT_EQ(QOR_SetReplyReference(L"first"), 0);
    ASSERT_EQ(QOR_SetReplyReference(L"SALE-1"), 0);  // the last one named counts
    EXPECT_EQ(QOR_SendDataByIp(L"", 1000), -1);      // refused: nothing taken
    EXPECT_EQ(QOR_SendDataByIp(L"{\"sale\":1}", 1000), 0);
    EXPECT_EQ(QOR_GetErrorCode(), QOR_INVALID_IP_ADDRESS_ERROR);
    EXPECT_EQ(connector->request_reference(), "SALE-1");
    EXPECT_EQ(QOR_SendDataByIp(L"{\"sale\":2}", 1000), 0);
    EXPECT_EQ(connector->request_reference(), "");
}

// Answers from both connectors queue up in the order they came, each is
// handed over once, and the 17th pushes the oldest out with a log line.
TEST_F(ReconcileTest, LateAnswersAreKeptSixteenDeepAndHandedOverOnce) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_InitUsbConnection(L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    const auto ip = ip_connector();
    const auto usb = usb_connector();
    for (int answer = 0; answer < 17; ++answer) {
        const std::string text = "{\"late\":" + std::to_string(answer) + "}";
        (answer % 2 == 0 ? static_cast<qor::BasePosConnector&>(*ip) : *usb).on_late_reply(text);
    }
    bool dropped_logged = false;
    for (const auto& line : log_lines(scratch / "logs")) {
        dropped_logged |= line.find("Late reply dropped, 16 kept: {\"late\":0}") != std::string::npos;
    }
    EXPECT_TRUE(dropped_logged);
    for (int answer = 1; answer < 17; ++answer) {
        const wchar_t* taken = QOR_TakeLateReply();
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(std::wstring(taken), wide("{\"late\":" + std::to_string(answer) + "}"));
    }
    EXPECT_EQ(std::wstring(QOR_TakeLateReply()), L"");
    EXPECT_EQ(std::wstring(QOR_TakeLateReply()), L"");
}

}  // namespace
}  // namespace binding_test
