// The terminal address checks with arbitrary text: each pattern accepts
// exactly the plain form (four decimal fields of 0..255; eight groups of
// lower-case hex), is_ip_valid is their union, and every text the IPv6 check
// accepts is one the socket layer can convert.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "ip/qor_pos_ip_address.h"
#include "ip/socket_address.h"
#include "reference_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool v4 = qor_pos_ip::is_ip_v4(text);
    const bool v6 = qor_pos_ip::is_ip_v6(text);
    FUZZ_CHECK(v4 == fuzz_model::is_ipv4_text(text), "IPv4 check says %d for \"%s\"", v4, text.c_str());
    FUZZ_CHECK(v6 == fuzz_model::is_ipv6_text(text), "IPv6 check says %d for \"%s\"", v6, text.c_str());
    FUZZ_CHECK(qor_pos_ip::is_ip_valid(text) == (v4 || v6), "is_ip_valid differs for \"%s\"", text.c_str());

    // What the send does with an accepted address: the conversion result is
    // inet_pton's, and eight full groups always convert.
    if (v4 || v6) {
        const int family = v4 ? AF_INET : AF_INET6;
        qor_pos_ip::SocketAddress address;
        const auto ip_family = v4 ? qor_pos_ip::IpFamily::v4 : qor_pos_ip::IpFamily::v6;
        const int converted = qor_pos_ip::make_socket_address(ip_family, text, 9002, address);
        unsigned char binary[16];
        FUZZ_CHECK(converted == inet_pton(family, text.c_str(), binary), "conversion of \"%s\"", text.c_str());
        if (v6) FUZZ_CHECK(converted == 1, "accepted IPv6 text \"%s\" does not convert", text.c_str());
    }
    return 0;
}
