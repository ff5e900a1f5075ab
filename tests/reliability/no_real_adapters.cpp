#include "no_real_adapters.h"

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>

namespace reliability {
namespace {

// Runs during static initialisation, before gtest starts any thread (a
// process with threads cannot unshare its mounts). Hiding /sys/class/tty
// leaves every listed port without a hardware id, so no port is taken for a
// supported adapter.
bool hide_usb_adapters() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount("none", "/sys/class/tty", "tmpfs", 0, "size=16k") == 0;
}

const bool hidden = hide_usb_adapters();

}  // namespace

bool usb_adapters_hidden() {
    static const bool reported = [] {
        if (!hidden) std::fprintf(stderr, "no private mount namespace: USB sends are left out\n");
        return true;
    }();
    (void)reported;
    return hidden;
}

}  // namespace reliability
