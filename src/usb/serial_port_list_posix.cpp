// The port list on Unix, through the serial library.
#include <serial.h>

#include "usb/serial_port_list.h"

namespace qor_pos_usb {

// The serial library reports hardware ids as "USB VID:PID=067b:2303 ...".
const std::size_t listed_id_form = 0;

std::vector<PortRecord> list_serial_ports() {
    std::vector<PortRecord> records;
    for (const serial::PortInfo& port : serial::list_ports()) {
        records.push_back(PortRecord{port.port, port.description, port.hardware_id});
    }
    return records;
}

}  // namespace qor_pos_usb
