// Asserting RTS on a pseudo-terminal fails on Linux (ENOTTY), and the library
// asserts it when it opens the port. This ioctl, exported from the bench
// executable, takes the modem-control requests for pseudo-terminal slaves
// (keeping the line bits) and hands everything else to libc's.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdarg>

namespace {

std::atomic<int> g_lines{0};

bool is_modem_request(unsigned long request) {
    return request == TIOCMBIS || request == TIOCMBIC || request == TIOCMGET || request == TIOCMSET;
}

// The kernel's pseudo-terminal slaves have the majors 136 to 143.
bool is_pty_slave(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) >= 136 &&
           major(status.st_rdev) <= 143;
}

}  // namespace

// Exported whatever the build's default visibility.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);

    if (is_modem_request(request) && argument != nullptr && is_pty_slave(fd)) {
        int* bits = static_cast<int*>(argument);
        switch (request) {
            case TIOCMBIS: g_lines |= *bits; break;
            case TIOCMBIC: g_lines &= ~*bits; break;
            case TIOCMSET: g_lines = *bits; break;
            default: *bits = g_lines; break;
        }
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, argument);
}
