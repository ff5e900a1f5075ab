// The USB benches need a private mount namespace, which a process can enter
// only while it has a single thread: first thing in main().
#include <iostream>

#include "support/bench_main.h"
#include "usb_mount_sandbox.h"
#include "usb/usb_table.h"

int main(int argc, char** argv) {
    qor_sandbox::UsbSandbox::enter_private_mount_namespace();
    if (!qor_sandbox::UsbSandbox::available()) {
        std::cerr << "USB benches cannot run: " << qor_sandbox::UsbSandbox::unavailable_reason()
                  << " (they need root)\n";
    }
    return qor_bench::run_benchmarks(argc, argv, "USB transport", qor_bench::build_usb_table);
}
