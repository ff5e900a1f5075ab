#pragma once
// Loopback addresses of the terminal's two fixed ports.

#include <netinet/in.h>

#include <cstdint>

namespace qor_bench {

constexpr int TERMINAL_PORT = 9002;  // where requests go
constexpr int REPLY_PORT = 9005;     // where the library awaits the reply

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1:port, or -1.
int listen_on_loopback(int port, int backlog);

}  // namespace qor_bench
