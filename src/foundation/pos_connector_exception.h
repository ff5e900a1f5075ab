#pragma once
// A connector failure as a value: a code and a message. It is passed to the
// error callable and copied into the binding state; it is never thrown.

#include <cstdint>
#include <string>

namespace qor {

namespace err {
constexpr int OPEN_SERIAL_PORT_ERROR = 1;
constexpr int READ_SERIAL_PORT_ERROR = 2;
constexpr int WRITE_SERIAL_PORT_ERROR = 3;
constexpr int OPEN_SOCKET_ERROR = 4;
constexpr int WRITE_SOCKET_ERROR = 5;
constexpr int READ_SOCKET_ERROR = 6;
// 7 (invalid IP address) has no named constant: the IP connector uses the value.
constexpr int INVALID_HASH = 8;
constexpr int NO_DEVICE_FOUND = 9;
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
