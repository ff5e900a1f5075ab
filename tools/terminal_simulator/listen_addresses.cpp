/*
 * Puts addresses into one spelling and builds the lines that announce where the simulator listens.
 * library_form parses the text and writes it back through ipv4_text or ipv6_text, so different
 * spellings of an address compare equal. listening_lines relies on that to recognise a wildcard
 * address, and only then asks the system for the interfaces' addresses.
 */
#include "listen_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace qor_sim {
namespace {

std::string ipv4_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

// Written by hand because inet_ntop shortens runs of zeros. Each group joins two bytes, high byte
// first, without leading zeros: 0x0d and 0xb8 give "db8".
std::string ipv6_text(const in6_addr& address) {
    std::string text;
    for (int group = 0; group < 8; ++group) {
        char part[8];
        std::snprintf(part, sizeof part, "%x", (address.s6_addr[2 * group] << 8) | address.s6_addr[2 * group + 1]);
        text += (group == 0 ? "" : ":") + std::string(part);
    }
    return text;
}

// The addresses of one family on this machine's interfaces, in the library's form.
std::vector<std::string> interface_addresses(int family) {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    // A failure gives an empty list, so the "reachable as" lines are missing but listening is
    // still announced.
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface entry may have no address at all, so the pointer is tested before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
        // Anything but AF_INET is read as an IPv6 address, so callers may pass only AF_INET or
        // AF_INET6.
        if (family == AF_INET)
            found.push_back(ipv4_text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
        else
            found.push_back(ipv6_text(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr));
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// IPv4 is tried first, then IPv6; "::1" comes back as "0:0:0:0:0:0:0:1".
std::string library_form(const std::string& address) {
    in_addr ipv4{};
    if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) return ipv4_text(ipv4);
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, address.c_str(), &ipv6) == 1) return ipv6_text(ipv6);
    return {};
}

std::string endpoint_text(const std::string& address, unsigned port) {
    const std::string known = library_form(address);
    // A text that is no address, such as a host name, is kept as given.
    const std::string form = known.empty() ? address : known;
    // A colon occurs in the IPv6 form and not in the IPv4 one, so it decides on the brackets that
    // keep the port apart.
    const bool ipv6 = form.find(':') != std::string::npos;
    return (ipv6 ? "[" + form + "]" : form) + ":" + std::to_string(port);
}

std::vector<std::string> listening_lines(const std::string& address, unsigned port) {
    const std::string form = library_form(address);
    const bool ipv6 = form.find(':') != std::string::npos;
    std::vector<std::string> lines{"listening on " + endpoint_text(address, port)};
    // One spelling per family is enough here, since "::" has already become eight zero groups.
    if (form == "0.0.0.0" || form == "0:0:0:0:0:0:0:0") {
        for (const std::string& reachable : interface_addresses(ipv6 ? AF_INET6 : AF_INET))
            lines.push_back("reachable as " + reachable);
    }
    return lines;
}

}  // namespace qor_sim
