#pragma once
// The addresses the simulator listens on, written as the library accepts a
// terminal's address: IPv4 dotted, IPv6 as eight groups (0:0:0:0:0:0:0:1,
// never the short ::1, which the library refuses).

#include <string>
#include <vector>

namespace qor_sim {

// The library's form of an IPv4 or IPv6 address text; empty when it is neither.
std::string library_form(const std::string& address);

// "ADDRESS:PORT" with the address in the library's form, IPv6 in brackets
// ([0:0:0:0:0:0:0:1]:9005): how the simulator names every end point.
std::string endpoint_text(const std::string& address, unsigned port);

// The lines printed once listening: "listening on ADDRESS:PORT" (IPv6 in
// brackets), and for a wildcard address one "reachable as ADDRESS" line per
// address of that family on this machine's interfaces.
std::vector<std::string> listening_lines(const std::string& address, unsigned port);

}  // namespace qor_sim
