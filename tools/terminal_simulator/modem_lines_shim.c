/*
 * A pseudo-terminal, which stands in for the adapter, has no modem lines:
 * raising RTS on it fails with ENOTTY, so the library could never open it.
 * This ioctl answers the modem-line requests (TIOCMGET, TIOCMSET, TIOCMBIS,
 * TIOCMBIC) on pseudo-terminal slaves from one simulated set of lines, as a
 * real adapter would, and passes every other call on unchanged.
 *
 * The one modem-line shim, used three ways:
 * - preloaded (LD_PRELOAD) into the host command by the simulator's USB mode,
 *   into qor_host by its USB transaction test, and into Wine by the Windows
 *   serial line tests;
 * - linked into the USB test executables, which watch each request
 *   (qor_modem_lines_observer) from tests/usb/modem_ioctl_recorder.cpp;
 * - linked into the USB bench.
 * QOR_MODEM_LINES (a number) gives the lines at the start, DTR, CTS, DSR and
 * CD when unset; QOR_MODEM_LOG names a file that gets one line
 * "<request> <bits> <lines after>" per request.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "modem_lines_shim.h"

/* Shared by every thread of the process. */
static pthread_mutex_t lines_mutex = PTHREAD_MUTEX_INITIALIZER;
static int lines_known = 0;
static int lines = 0;

void (*qor_modem_lines_observer)(unsigned long request, int bits) = NULL;

/* Slaves of Unix 98 pseudo-terminals have the majors 136 to 143. */
static int is_pty_slave(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return 0;
    return major(status.st_rdev) >= 136 && major(status.st_rdev) <= 143;
}

static int is_modem_request(unsigned long request) {
    return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

static const char* name_of(unsigned long request) {
    switch (request) {
    case TIOCMGET: return "TIOCMGET";
    case TIOCMSET: return "TIOCMSET";
    case TIOCMBIS: return "TIOCMBIS";
    default: return "TIOCMBIC";
    }
}

/* Under lines_mutex. */
static void log_request(unsigned long request, int bits) {
    const char* path = getenv("QOR_MODEM_LOG");
    if (path == NULL) return;
    char line[64];
    const int length = snprintf(line, sizeof line, "%s %d %d\n", name_of(request), bits, lines);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)length) < 0) { /* the reader sees the line missing */
    }
    close(fd);
}

void qor_modem_lines_reset(int start) {
    pthread_mutex_lock(&lines_mutex);
    lines = start;
    lines_known = 1;
    pthread_mutex_unlock(&lines_mutex);
}

typedef int (*ioctl_function)(int, unsigned long, ...);

/* Answers a modem request on a pseudo-terminal slave from the simulated
 * lines (1), or leaves the call to the C library (0). */
static int answer_modem_request(int fd, unsigned long request, void* argument) {
    if (!is_modem_request(request) || argument == NULL || !is_pty_slave(fd)) return 0;
    int* bits = (int*)argument;
    pthread_mutex_lock(&lines_mutex);
    if (!lines_known) {
        const char* start = getenv("QOR_MODEM_LINES");
        lines = start != NULL ? atoi(start) : TIOCM_DTR | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
        lines_known = 1;
    }
    if (request == TIOCMGET) *bits = lines;
    if (request == TIOCMSET) lines = *bits;
    if (request == TIOCMBIS) lines |= *bits;
    if (request == TIOCMBIC) lines &= ~*bits;
    log_request(request, *bits);
    if (qor_modem_lines_observer != NULL) qor_modem_lines_observer(request, *bits);
    pthread_mutex_unlock(&lines_mutex);
    return 1;
}

/* Answers a modem request itself, or calls the C library's function of that
 * name, looked up once into *cached. */
static int shim_ioctl(ioctl_function* cached, const char* name, int fd, unsigned long request, void* argument) {
    if (answer_modem_request(fd, request, argument)) return 0;
    ioctl_function next = __atomic_load_n(cached, __ATOMIC_ACQUIRE);
    if (next == NULL) {
        next = (ioctl_function)dlsym(RTLD_NEXT, name);
        __atomic_store_n(cached, next, __ATOMIC_RELEASE);
    }
    return next(fd, request, argument);
}

/* The request's one argument, a pointer for every request the shim answers. */
#define QOR_IOCTL_ARGUMENT(request, argument) \
    va_list arguments; \
    va_start(arguments, request); \
    void* argument = va_arg(arguments, void*); \
    va_end(arguments)

/* Visible, whatever the project's default: it must interpose. */
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    static ioctl_function real_ioctl;
    QOR_IOCTL_ARGUMENT(request, argument);
    return shim_ioctl(&real_ioctl, "ioctl", fd, request, argument);
}

#if defined(__i386__)
/* 32-bit programs built with 64-bit time (32-bit Wine among them) call the
 * C library's ioctl under this name. */
__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...);
__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...) {
    static ioctl_function real_ioctl;
    QOR_IOCTL_ARGUMENT(request, argument);
    return shim_ioctl(&real_ioctl, "__ioctl_time64", fd, request, argument);
}
#endif
