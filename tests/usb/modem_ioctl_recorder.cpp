#include "modem_ioctl_recorder.h"

#include <cstdarg>
#include <mutex>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace usb_test {

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<ModemCall> calls;
    int lines = 0;
};

Recorder& recorder() {
    static Recorder* const instance = new Recorder;  // outlives every late ioctl
    return *instance;
}

bool is_modem_request(unsigned long request) {
    return request == TIOCMBIS || request == TIOCMBIC || request == TIOCMGET;
}

// Slaves of the kernel's pseudo-terminals have the majors 136 to 143.
bool is_pty_slave(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) >= 136 &&
           major(status.st_rdev) <= 143;
}

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction next_ioctl() {
    static const IoctlFunction next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

}  // namespace

std::vector<ModemCall> modem_calls() {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    return recorder().calls;
}

void clear_modem_calls() {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    recorder().calls.clear();
    recorder().lines = 0;
}

}  // namespace usb_test

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    if (usb_test::is_modem_request(request) && usb_test::is_pty_slave(fd) && argument != nullptr) {
        usb_test::Recorder& r = usb_test::recorder();
        std::lock_guard<std::mutex> lock(r.mutex);
        int* bits = static_cast<int*>(argument);
        if (request == TIOCMBIS) r.lines |= *bits;
        if (request == TIOCMBIC) r.lines &= ~*bits;
        if (request == TIOCMGET) *bits = r.lines;
        r.calls.push_back({request, *bits});
        return 0;
    }
    return usb_test::next_ioctl()(fd, request, argument);
}
