// Choosing the terminal's port from the system's list, and printing the list.
#include <iostream>
#include <vector>

#include "usb/qor_pos_usb.h"

namespace qor_pos_usb {

void get_serial_port_info(std::string name, PortRecord& info) {
    const std::vector<PortRecord> ports = list_serial_ports();
    for (const PortRecord& port : ports) {
        const bool matches = name.empty() ? is_supported_device(port) : name == port.port;
        if (matches) {
            info.port = port.port;
            info.description = port.description;
            info.hardware_id = port.hardware_id;
            return;
        }
    }
}

void print_all_ports_info() {
    for (const PortRecord& port : list_serial_ports()) {
        std::cout << port.port << ", " << port.hardware_id << ", " << port.description << std::endl;
    }
}

}  // namespace qor_pos_usb
