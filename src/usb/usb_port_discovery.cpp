#include "usb/usb_port_discovery.h"

#include <iostream>
#include <vector>

namespace qor_pos_usb {

const std::array<std::string, 10> supported_device_ids = {
    "USB VID:PID=067b:2303", "USB\\VID_067B&PID_2303", "USB VID:PID=067b:23a3", "USB\\VID_067B&PID_23A3",
    "USB VID:PID=05c6:9025", "USB\\VID_05C6&PID_9025", "USB VID:PID=05c6:90dc", "USB\\VID_05C6&PID_90DC",
    "USB VID:PID=05c6:90db", "USB\\VID_05C6&PID_90DB",
};

// NOLINTNEXTLINE(performance-unnecessary-value-param): the discovery interface takes a copy
bool is_supported_device(PortRecord info) {
    // Entries alternate between two forms, so a step of 2 stays with one: from index 1 it tests 1,
    // 3, 5, 7 and 9.
    for (std::size_t i = listed_id_form; i < supported_device_ids.size(); i += 2) {
        if (info.hardware_id.find(supported_device_ids[i]) != std::string::npos) return true;
    }
    return false;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the discovery interface takes a copy
void get_serial_port_info(std::string name, PortRecord& info) {
    const std::vector<PortRecord> ports = list_serial_ports();
    for (const PortRecord& port : ports) {
        // A given path is not checked against the table, so it can select an adapter missing
        // there.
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
