/*
 * Lists the serial ports through the serial library and marks those that is_supported_adapter
 * accepts by hardware id; the same test picks the first usable device.
 */
#include "serial_ports.h"

#include <serial.h>

#include <cstdio>
#include <exception>

#include "exit_status.h"
#include "supported_adapters.h"

namespace qor_host {

int list_serial_ports() {
    std::vector<serial::PortInfo> ports;
    try {
        ports = serial::list_ports();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "qor_host: the serial ports could not be listed: %s\n", failure.what());
        return EXIT_TERMINAL_ERROR;
    }
    // Goes to standard error so that standard output holds only port lines; an empty list still
    // returns EXIT_OK.
    if (ports.empty()) std::fprintf(stderr, "qor_host: no serial ports found\n");
    for (const serial::PortInfo& port : ports) {
        std::printf("%s\t%s\t%s\t%s\n", port.port.c_str(), port.hardware_id.c_str(), port.description.c_str(),
                    is_supported_adapter(port.hardware_id) ? "supported" : "unsupported");
    }
    return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_TERMINAL_ERROR;
}

// The order is that of serial::list_ports, so with two supported adapters the first one listed is
// returned.
std::string first_supported_port() {
    try {
        for (const serial::PortInfo& port : serial::list_ports()) {
            if (is_supported_adapter(port.hardware_id)) return port.port;
        }
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace qor_host
