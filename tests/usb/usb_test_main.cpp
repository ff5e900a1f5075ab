// main() of the USB test executables: the private mount namespace has to be
// made while the process still has one thread, before GoogleTest starts.
#include <gtest/gtest.h>

#include "usb_sandbox.h"

int main(int argc, char** argv) {
    usb_test::UsbSandbox::enter_private_mount_namespace();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
