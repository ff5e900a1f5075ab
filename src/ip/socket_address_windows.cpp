// Socket addresses on Windows: Winsock's sockaddr_in and sockaddr_in6 in the
// opaque storage, converted with its inet_pton and inet_ntop.
#include "ip/socket_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace qor_pos_ip {

// Turns a family, port and host into a Winsock address kept in a SocketAddress, and gets a host
// key or host text back out of one. Both make functions go through prepare, which fills in
// everything but the host and returns a pointer to where the host belongs; they then write it by
// parsing or as the wildcard. The readers rely on the family field stored first. The asserts guard
// the casts that all of this rests on.
static_assert(sizeof(SocketAddress::storage) >= sizeof(SOCKADDR_STORAGE), "address storage too small");
static_assert(alignof(SocketAddress) >= alignof(SOCKADDR_IN6), "address storage misaligned");

namespace {

const SOCKADDR* as_sockaddr(const SocketAddress& address) { return reinterpret_cast<const SOCKADDR*>(address.storage); }

// The family's address part of the storage, with family and port filled in.
void* prepare(IpFamily family, std::uint16_t port, SocketAddress& out) {
    out = SocketAddress{};
    if (family == IpFamily::v4) {
        auto* in = reinterpret_cast<SOCKADDR_IN*>(out.storage);
        in->sin_family = AF_INET;
        in->sin_port = ::htons(port);
        out.length = sizeof(SOCKADDR_IN);
        // Points into out.storage, so it is valid only as long as out is. It is untyped: an
        // IN_ADDR here, an IN6_ADDR below, and the caller must treat it by the same family.
        return &in->sin_addr;
    }
    auto* in6 = reinterpret_cast<SOCKADDR_IN6*>(out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = ::htons(port);
    out.length = sizeof(SOCKADDR_IN6);
    return &in6->sin6_addr;
}

}  // namespace

int native_family(IpFamily family) { return family == IpFamily::v4 ? AF_INET : AF_INET6; }

int make_socket_address(IpFamily family, const std::string& text, std::uint16_t port, SocketAddress& out) {
    void* host = prepare(family, port, out);
    // Gives 1 for parsed text and 0 for text that is no address of the family; the fields prepare
    // set stay in out either way.
    return ::inet_pton(native_family(family), text.c_str(), host);
}

SocketAddress make_wildcard_address(IpFamily family, std::uint16_t port) {
    SocketAddress out;
    void* host = prepare(family, port, out);
    if (family == IpFamily::v4) {
        static_cast<IN_ADDR*>(host)->s_addr = ::htonl(INADDR_ANY);
    } else {
        *static_cast<IN6_ADDR*>(host) = in6addr_any;
    }
    return out;
}

bool host_key_of(const SocketAddress& socket_address, HostKey& key) {
    const SOCKADDR* address = as_sockaddr(socket_address);
    if (address->sa_family == AF_INET) {
        key.fill(0);
        key[10] = 0xff;
        key[11] = 0xff;
        std::memcpy(key.data() + 12, &reinterpret_cast<const SOCKADDR_IN*>(address)->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        // Only the 16 address bytes count: port and scope id do not tell keys apart.
        std::memcpy(key.data(), &reinterpret_cast<const SOCKADDR_IN6*>(address)->sin6_addr, 16);
        return true;
    }
    return false;
}

std::string host_text(const SocketAddress& socket_address) {
    const SOCKADDR* address = as_sockaddr(socket_address);
    const void* host = nullptr;
    if (address->sa_family == AF_INET) {
        host = &reinterpret_cast<const SOCKADDR_IN*>(address)->sin_addr;
    } else if (address->sa_family == AF_INET6) {
        host = &reinterpret_cast<const SOCKADDR_IN6*>(address)->sin6_addr;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // An unknown family and a failed conversion both give the placeholder, so callers always get
    // printable text.
    if (host == nullptr || ::inet_ntop(address->sa_family, host, text, sizeof text) == nullptr) return "?";
    return text;
}

}  // namespace qor_pos_ip
