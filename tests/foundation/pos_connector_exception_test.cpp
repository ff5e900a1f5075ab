/*
 * Checks that an error value gives back its code and message unchanged and joins them into one
 * text, with the code in brackets at the end. An empty message, a line feed, zero and negative
 * codes get no special treatment. The numeric values of the codes are fixed here too, so
 * renumbering one breaks the test.
 */
#include "foundation/pos_connector_exception.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace {

TEST(PosConnectorException, FullMessageForms) {
    struct Case {
        int code;
        std::string message;
        std::string full;
    };
    const std::vector<Case> cases = {
        {qor::err::NO_DEVICE_FOUND, "No USB device found.", "No USB device found. (Error Code: 9)"},
        {qor::err::INVALID_HASH, "", " (Error Code: 8)"},
        {-10001, "Bad argument", "Bad argument (Error Code: -10001)"},
        {0, "none", "none (Error Code: 0)"},
        {7, "line one\nline two", "line one\nline two (Error Code: 7)"},
    };
    for (const Case& c : cases) {
        const qor::PosConnectorException e(c.code, c.message);
        EXPECT_EQ(e.get_error_code(), c.code);
        EXPECT_EQ(e.get_message(), c.message);
        EXPECT_EQ(e.get_full_message(), c.full);
    }
}

TEST(PosConnectorException, CodesAndCopies) {
    EXPECT_EQ(qor::err::OPEN_SERIAL_PORT_ERROR, 1);
    EXPECT_EQ(qor::err::READ_SERIAL_PORT_ERROR, 2);
    EXPECT_EQ(qor::err::WRITE_SERIAL_PORT_ERROR, 3);
    EXPECT_EQ(qor::err::OPEN_SOCKET_ERROR, 4);
    EXPECT_EQ(qor::err::WRITE_SOCKET_ERROR, 5);
    EXPECT_EQ(qor::err::READ_SOCKET_ERROR, 6);
    EXPECT_EQ(qor::err::INVALID_HASH, 8);
    EXPECT_EQ(qor::err::NO_DEVICE_FOUND, 9);
    EXPECT_EQ(QOR_INVALID_IP_ADDRESS_ERROR, 7);  // the one code without a qor::err name
    // std::exception has virtual functions and anything derived from it is polymorphic, so this
    // also rules out catching the type as std::exception.
    static_assert(!std::is_polymorphic<qor::PosConnectorException>::value, "a plain value");

    const qor::PosConnectorException original(3, "Write failed");
    qor::PosConnectorException copy = original;
    EXPECT_EQ(copy.get_error_code(), 3);
    EXPECT_EQ(copy.get_message(), "Write failed");
    // Assigning to the copy must leave the original's code and message as they were.
    copy = qor::PosConnectorException(6, "other");
    EXPECT_EQ(original.get_error_code(), 3);
    EXPECT_EQ(original.get_message(), "Write failed");
    EXPECT_EQ(copy.get_full_message(), "other (Error Code: 6)");
}

}  // namespace
