#pragma once
// Socket addresses of the IP transport: the terminal's address built from its
// text, and the peer check of the reply connection.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace qor_pos_ip {

// An IPv4 or IPv6 address with its port, ready for connect or bind.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Converts the address text of the family (AF_INET or AF_INET6) into a socket
// address with the port. Returns inet_pton's result: 1 on success, 0 or -1
// when the text is refused (then `out` is left with the family and port only).
int make_socket_address(int family, const std::string& text, std::uint16_t port, SocketAddress& out);

// The wildcard address of the family with the port.
SocketAddress make_wildcard_address(int family, std::uint16_t port);

// A host address in one comparable form: IPv4 addresses are held as their
// IPv4-mapped IPv6 form, so 127.0.0.1 and ::ffff:127.0.0.1 compare equal.
using HostKey = std::array<std::uint8_t, 16>;

// False when the address is of neither family.
bool host_key_of(const sockaddr* address, HostKey& key);

// The host part as text ("127.0.0.2", "::ffff:127.0.0.2"); "?" if unknown.
std::string host_text(const sockaddr* address);

}  // namespace qor_pos_ip
