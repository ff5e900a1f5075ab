/*
 * Preloaded (LD_PRELOAD) into qor_host by its USB transaction test. A
 * pseudo-terminal, which stands in for the adapter there, has no modem lines:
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
    static int (*real_ioctl)(int, unsigned long, ...);
    static int lines = TIOCM_DTR | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);

    if ((request == TIOCMBIS || request == TIOCMBIC || request == TIOCMGET || request == TIOCMSET) &&
        is_pty_slave(fd)) {
        int* bits = (int*)argument;
        if (request == TIOCMBIS) lines |= *bits;
        else if (request == TIOCMBIC) lines &= ~*bits;
        else if (request == TIOCMSET) lines = *bits;
        else *bits = lines;
        return 0;
    }
    if (real_ioctl == 0) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real_ioctl(fd, request, argument);
}
