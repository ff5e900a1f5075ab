#pragma once
// Socket addresses of the IP transport: the terminal's address built from its
// text, the listener's wildcard address, and the peer check of the reply
// connection. The storage is opaque here; socket_address_posix.cpp and
// socket_address_windows.cpp fill it with the platform's sockaddr forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qor_pos_ip {

enum class IpFamily { v4, v6 };

// An IPv4 or IPv6 address with its port, ready for connect or bind. The
// storage is as large and as aligned as the platforms' sockaddr_storage.
struct SocketAddress {
    alignas(8) unsigned char storage[128] = {};
    int length = 0;
};

// Converts the address text of the family into a socket address with the
// port. Returns the platform's text conversion result (inet_pton's): 1 on
// success, 0 or -1 when the text is refused (then `out` is left with the
// family and port only).
int make_socket_address(IpFamily family, const std::string& text, std::uint16_t port, SocketAddress& out);

// The wildcard address of the family with the port.
SocketAddress make_wildcard_address(IpFamily family, std::uint16_t port);

// The operating system's number for the family (AF_INET, AF_INET6).
int native_family(IpFamily family);

// A host address in one comparable form: IPv4 addresses are held as their
// IPv4-mapped IPv6 form, so 127.0.0.1 and ::ffff:127.0.0.1 compare equal.
using HostKey = std::array<std::uint8_t, 16>;

// False when the address is of neither family.
bool host_key_of(const SocketAddress& address, HostKey& key);

// The host part as text ("127.0.0.2", "::ffff:127.0.0.2"); "?" if unknown.
std::string host_text(const SocketAddress& address);

}  // namespace qor_pos_ip
