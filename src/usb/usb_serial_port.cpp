// The one open port of the process: line settings, opening, closing.
#include <iostream>
#include <vector>

#include "usb/qor_pos_usb.h"
#include "usb/usb_module_state.h"

namespace qor_pos_usb {

void configure_serial_port(serial::Serial* port) {
    serial::Timeout timeout(serial::Timeout::max(), 300, 0, 10000, 0);
    port->setTimeout(timeout);
    port->setBaudrate(115200);
    port->setBytesize(serial::eightbits);
    port->setParity(serial::parity_none);
    port->setStopbits(serial::stopbits_one);
    port->setFlowcontrol(serial::flowcontrol_none);
}

void open_serial_port(const std::string& device_path) {
    // A send whose reply was never read leaves its port open: close it
    // rather than leak its descriptor.
    close_serial_port();

    // An object for no device is not opened by the library; 9600 and the
    // zero time-outs are replaced below before the port opens.
    auto port = std::make_shared<serial::Serial>("", 9600, serial::Timeout(), serial::eightbits,
                                                 serial::parity_none, serial::stopbits_one,
                                                 serial::flowcontrol_none);
    {
        ModuleState& state = module_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.serial_port = port;
    }
    port->setPort(device_path);
    configure_serial_port(port.get());
    if (!port->isOpen()) {
        port->open();
        port->setRTS(true);
    }
}

std::shared_ptr<serial::Serial> current_serial_port() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.serial_port;
}

void close_serial_port() {
    std::shared_ptr<serial::Serial> port;
    {
        ModuleState& state = module_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        port.swap(state.serial_port);
    }
    close_taken_port(std::move(port));
}

void close_taken_port(std::shared_ptr<serial::Serial> port) {
    if (!port) return;
    try {
        if (port->isOpen()) {
            port->flush();
            port->close();
        }
    } catch (const std::exception& e) {
        std::cout << "close_serial_port error: " << e.what() << std::endl;
        // The library's destructor would close again and throw out of a
        // destructor, terminating the host: keep the failed object instead.
        ModuleState& state = module_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.unclosable_ports.push_back(std::move(port));
    }
}

}  // namespace qor_pos_usb
