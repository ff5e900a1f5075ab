/*
 * Preloaded (LD_PRELOAD) into the host command by the simulator's USB mode,
 * and into qor_host by its USB transaction test. A pseudo-terminal, which
 * stands in for the adapter there, has no modem lines:
 * raising RTS on it fails with ENOTTY, so the library could never open it.
 * This answers the modem-line requests on pseudo-terminal slaves as a real
 * adapter would and passes every other call on unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

/* Slaves of Unix 98 pseudo-terminals have these major device numbers. */
static int is_pty_slave(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return 0;
    return major(status.st_rdev) >= 136 && major(status.st_rdev) <= 143;
}

/* Visible, whatever the project's default: it must interpose. */
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    typedef int (*ioctl_function)(int, unsigned long, ...);
    static ioctl_function real_ioctl;
    /* Shared by every thread of the host: changed atomically. */
    static int lines = TIOCM_DTR | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);

    if ((request == TIOCMBIS || request == TIOCMBIC || request == TIOCMGET || request == TIOCMSET) &&
        is_pty_slave(fd)) {
        int* bits = (int*)argument;
        if (request == TIOCMBIS) __atomic_fetch_or(&lines, *bits, __ATOMIC_SEQ_CST);
        else if (request == TIOCMBIC) __atomic_fetch_and(&lines, ~*bits, __ATOMIC_SEQ_CST);
        else if (request == TIOCMSET) __atomic_store_n(&lines, *bits, __ATOMIC_SEQ_CST);
        else *bits = __atomic_load_n(&lines, __ATOMIC_SEQ_CST);
        return 0;
    }
    ioctl_function next = __atomic_load_n(&real_ioctl, __ATOMIC_ACQUIRE);
    if (next == 0) {
        next = (ioctl_function)dlsym(RTLD_NEXT, "ioctl");
        __atomic_store_n(&real_ioctl, next, __ATOMIC_RELEASE);
    }
    return next(fd, request, argument);
}
