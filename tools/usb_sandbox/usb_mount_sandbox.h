#pragma once
// A private view of /dev and /sys/class/tty in which the caller decides which
// serial ports the real serial library lists and what their hardware ids
// are. The process enters a mount namespace of its own while it still has a
// single thread; each UsbSandbox then mounts a fresh, empty /dev (with a
// pseudo-terminal instance of its own) and /sys/class/tty, and unmounts them
// when it goes away. Children started afterwards share the view.

#include <string>

namespace qor_sandbox {

class UsbSandbox {
public:
    // Once, while the process has a single thread (a threaded process cannot
    // unshare its mounts).
    static void enter_private_mount_namespace();
    static bool available();
    static const std::string& unavailable_reason();

    UsbSandbox();  // throws std::runtime_error when a mount fails
    ~UsbSandbox();
    UsbSandbox(const UsbSandbox&) = delete;
    UsbSandbox& operator=(const UsbSandbox&) = delete;

    // /sys/class/tty/<tty_name>/device resolves to the port of a USB device
    // whose idVendor and idProduct files hold the given texts (a serial
    // number file too when one is given). tty_name is a ttyUSB name.
    void add_usb_device(const std::string& tty_name, const std::string& vendor, const std::string& product,
                        const std::string& serial_number = "");
    // /dev/<name> as a symbolic link to target (which need not exist).
    void add_device_link(const std::string& name, const std::string& target);
    // /dev/<name> as a regular file: listed, but no terminal to open.
    void add_regular_file(const std::string& name);

private:
    int next_bus = 1;
};

}  // namespace qor_sandbox
