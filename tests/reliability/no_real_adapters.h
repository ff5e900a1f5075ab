#pragma once
// The stress test's USB sends must never reach a real payment terminal that
// happens to be plugged into the machine running the tests.

namespace reliability {

// True when this process sees no serial port as a USB adapter: it runs in a
// mount namespace of its own with an empty /sys/class/tty, set up before
// main() while the process is still single-threaded.
bool usb_adapters_hidden();

}  // namespace reliability
