#pragma once
// The tests' handle on the private /dev and /sys/class/tty (see
// usb_mount_sandbox.h): main() enters the mount namespace before any thread
// exists, and a test that needs it skips with the reason where it cannot be
// made.

#include <gtest/gtest.h>

#include "usb_mount_sandbox.h"

namespace usb_test {

using UsbSandbox = qor_sandbox::UsbSandbox;

}  // namespace usb_test

// Skips the running test, with the reason, where no mount namespace can be made.
#define QOR_SKIP_WITHOUT_USB_SANDBOX() \
    do { \
        if (!::usb_test::UsbSandbox::available()) \
            GTEST_SKIP() << "USB tests need a private mount namespace (run as root): " \
                         << ::usb_test::UsbSandbox::unavailable_reason(); \
    } while (0)
