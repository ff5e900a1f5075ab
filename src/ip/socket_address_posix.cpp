// Socket addresses on Unix: sockaddr_in and sockaddr_in6 in the opaque storage.
#include "ip/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qor_pos_ip {

// Writes IPv4 and IPv6 socket addresses into the raw bytes of a SocketAddress and reads them back
// as a comparable key or as text. Both make functions lay a sockaddr_in or sockaddr_in6 over the
// storage and set length to that struct's size, which connect and bind pass on. The readers go by
// the stored family field to choose the struct again. These asserts keep the casts within the
// storage's size and alignment.
static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage), "address storage too small");
static_assert(alignof(SocketAddress) >= alignof(sockaddr_in6), "address storage misaligned");

namespace {

const sockaddr* as_sockaddr(const SocketAddress& address) { return reinterpret_cast<const sockaddr*>(address.storage); }

}  // namespace

int native_family(IpFamily family) { return family == IpFamily::v4 ? AF_INET : AF_INET6; }

// Passes on inet_pton's result: 1 when the text was parsed, 0 when it is not a numeric address of
// this family. So 0 is no success here, and out then already carries family, port and length.
int make_socket_address(IpFamily family, const std::string& text, std::uint16_t port, SocketAddress& out) {
    out = SocketAddress{};
    if (family == IpFamily::v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(out.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        out.length = sizeof(sockaddr_in);
        return inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
}

SocketAddress make_wildcard_address(IpFamily family, std::uint16_t port) {
    SocketAddress out;
    if (family == IpFamily::v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(out.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        out.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_any;
        out.length = sizeof(sockaddr_in6);
    }
    return out;
}

bool host_key_of(const SocketAddress& socket_address, HostKey& key) {
    const sockaddr* address = as_sockaddr(socket_address);
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        key.fill(0);
        key[10] = 0xff;
        key[11] = 0xff;
        std::memcpy(key.data() + 12, &in->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(key.data(), &in6->sin6_addr, 16);
        return true;
    }
    // Another family leaves key unwritten, so it may only be used after true.
    return false;
}

std::string host_text(const SocketAddress& socket_address) {
    const sockaddr* address = as_sockaddr(socket_address);
    char text[INET6_ADDRSTRLEN] = {};
    const void* host = nullptr;
    if (address->sa_family == AF_INET) {
        host = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else if (address->sa_family == AF_INET6) {
        host = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    }
    // The null test comes first, so inet_ntop never sees an unknown family.
    if (host == nullptr || inet_ntop(address->sa_family, host, text, sizeof text) == nullptr) {
        return "?";
    }
    return text;
}

}  // namespace qor_pos_ip
