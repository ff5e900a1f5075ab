#pragma once
// A private view of /dev and /sys/class/tty in which the tests decide which
// serial ports the real serial library lists and what their hardware ids
// are. The process enters a mount namespace of its own in main(), before any
// thread exists; each UsbSandbox then mounts a fresh, empty /dev (with a
// pseudo-terminal instance of its own) and /sys/class/tty, and unmounts them
// when it goes away.

#include <string>

#include <gtest/gtest.h>

namespace usb_test {

class UsbSandbox {
public:
    // Once, from main(), while the process has a single thread.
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
    void add_usb_device(const std::string& tty_name, const std::string& vendor,
                        const std::string& product, const std::string& serial_number = "");
    // /dev/<name> as a symbolic link to target (which need not exist).
    void add_device_link(const std::string& name, const std::string& target);
    // /dev/<name> as a regular file: listed, but no terminal to open.
    void add_regular_file(const std::string& name);

private:
    int next_bus = 1;
};

}  // namespace usb_test

// Skips the running test, with the reason, where no mount namespace can be made.
#define QOR_SKIP_WITHOUT_USB_SANDBOX()                                                      \
    do {                                                                                    \
        if (!::usb_test::UsbSandbox::available())                                           \
            GTEST_SKIP() << "USB tests need a private mount namespace (run as root): "     \
                         << ::usb_test::UsbSandbox::unavailable_reason();                  \
    } while (0)
