/*
 * Tells whether a TCP port is in the listening state by scanning the kernel's IPv4 and IPv6 socket
 * tables line by line.
 */
#include "listening_port.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tools_test {

bool is_listening(int port) {
    char wanted[8];
    // Port 8080 gives ":1F90", the form in which a local address field ends.
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is LISTEN. Comparing only the tail ignores the address before it, which is
            // longer in the IPv6 table.
            if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
        }
    }
    return false;
}

}  // namespace tools_test
