#pragma once
// A connector failure as a value: a code and a message. It is passed to the
// error callable and copied into the binding state; it is never thrown.

#include <cstdint>
#include <string>

#include "qor_pos_sdk.h"

namespace qor {

// The public header's connector codes, so that hosts and connectors share one table.
namespace err {
constexpr int OPEN_SERIAL_PORT_ERROR = QOR_OPEN_SERIAL_PORT_ERROR;
constexpr int READ_SERIAL_PORT_ERROR = QOR_READ_SERIAL_PORT_ERROR;
constexpr int WRITE_SERIAL_PORT_ERROR = QOR_WRITE_SERIAL_PORT_ERROR;
constexpr int OPEN_SOCKET_ERROR = QOR_OPEN_SOCKET_ERROR;
constexpr int WRITE_SOCKET_ERROR = QOR_WRITE_SOCKET_ERROR;
constexpr int READ_SOCKET_ERROR = QOR_READ_SOCKET_ERROR;
// 7 (invalid IP address) has no constant here: the IP connector uses the header's.
constexpr int INVALID_HASH = QOR_INVALID_HASH;
constexpr int NO_DEVICE_FOUND = QOR_NO_DEVICE_FOUND;
}  // namespace err

class PosConnectorException {
public:
    PosConnectorException(int code, std::string message);

    int get_error_code() const;
    std::string get_message() const;
    // The logged form: message + " (Error Code: " + code + ")".
    std::string get_full_message() const;

private:
    std::int32_t error_code;
    std::string message;
};

}  // namespace qor
