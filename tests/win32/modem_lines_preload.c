/*
 * Preloaded into Wine (a native Linux library) for the serial line tests.
 * Linux refuses the modem-control requests on a pseudo-terminal (ENOTTY),
 * which Wine uses to read and set RTS and DTR. For pseudo-terminal slaves
 * this ioctl answers TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC from a
 * simulated set of lines (QOR_MODEM_LINES at the start, a number) and
 * appends "<request> <bits> <lines after>" to the file QOR_MODEM_LOG for
 * each; everything else goes to the C library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static pthread_mutex_t lines_mutex = PTHREAD_MUTEX_INITIALIZER;
static int lines = -1; /* read from QOR_MODEM_LINES on first use */

static int is_pty_slave(int fd) {
    struct stat status;
    /* Slaves of the kernel's pseudo-terminals have the majors 136 to 143. */
    return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) >= 136 &&
           major(status.st_rdev) <= 143;
}

static const char* name_of(unsigned long request) {
    switch (request) {
        case TIOCMGET: return "TIOCMGET";
        case TIOCMSET: return "TIOCMSET";
        case TIOCMBIS: return "TIOCMBIS";
        default: return "TIOCMBIC";
    }
}

static void record(unsigned long request, int bits) {
    const char* path = getenv("QOR_MODEM_LOG");
    if (path == NULL) return;
    char line[64];
    const int length = snprintf(line, sizeof line, "%s %d %d\n", name_of(request), bits, lines);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)length) < 0) { /* the test sees the line missing */ }
    close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    const int modem = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
    if (modem && argument != NULL && is_pty_slave(fd)) {
        int* bits = (int*)argument;
        pthread_mutex_lock(&lines_mutex);
        if (lines < 0) {
            const char* start = getenv("QOR_MODEM_LINES");
            lines = start ? atoi(start) : 0;
        }
        if (request == TIOCMGET) *bits = lines;
        if (request == TIOCMSET) lines = *bits;
        if (request == TIOCMBIS) lines |= *bits;
        if (request == TIOCMBIC) lines &= ~*bits;
        record(request, *bits);
        pthread_mutex_unlock(&lines_mutex);
        return 0;
    }
    static int (*next)(int, unsigned long, ...) = NULL;
    if (next == NULL) next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return next(fd, request, argument);
}
