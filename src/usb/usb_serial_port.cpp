// The one open port of the process: line settings, opening, closing.
#include <iostream>
#include <vector>

#include "usb/qor_pos_usb.h"
#include "usb/usb_module_state.h"

namespace qor_pos_usb {

void open_serial_port(const std::string& device_path) {
    // A send whose reply was never read leaves its port open: close it
    // rather than leak its descriptor.
    close_serial_port();

    auto port = std::make_shared<SerialLine>();
    {
        ModuleState& state = module_state();
        std::lock_guard<std::mutex> lock(state.job_mutex);
        state.serial_port = port;
    }
    port->open(device_path);
}

std::shared_ptr<SerialLine> current_serial_port() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    return state.serial_port;
}

void close_serial_port() {
    std::shared_ptr<SerialLine> port;
    {
        ModuleState& state = module_state();
        std::lock_guard<std::mutex> lock(state.job_mutex);
        port.swap(state.serial_port);
    }
    close_taken_port(std::move(port));
}

void close_taken_port(std::shared_ptr<SerialLine> port) {
    if (!port) return;
    try {
        if (port->is_open()) {
            port->flush();
            port->close();
        }
    } catch (const std::exception& e) {
        std::cout << "close_serial_port error: " << e.what() << std::endl;
        // The library's destructor would close again and throw out of a
        // destructor, terminating the host: keep the failed object instead.
        ModuleState& state = module_state();
        std::lock_guard<std::mutex> lock(state.job_mutex);
        state.unclosable_ports.push_back(std::move(port));
    }
}

}  // namespace qor_pos_usb
