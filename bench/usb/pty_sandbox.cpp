/*
 * Sets up a pseudo-terminal that looks like a USB serial adapter, inside mounts hidden from the
 * rest of the system. enter_private_mount_namespace must succeed first: it separates the mounts
 * and keeps a descriptor on the real /dev. The constructor then covers /dev and the tty directory
 * of sysfs with its own file systems, opens a master and slave pair, and links the slave to a
 * ttyUSB0 with matching sysfs entries. The destructor closes the pair and takes the mounts away.
 */
#include "usb/pty_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qor_bench {

namespace {

const char* const SYS_TTY = "/sys/class/tty";
int g_real_dev = -1;  // the system's /dev, reachable below our own through /proc/self/fd
std::string g_unavailable = "the private mount namespace was not entered";

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(failure(what));
}

void make_dirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        // Creates each level in turn, /a before /a/b; starting at 1 skips the leading slash, and a
        // level that exists is accepted.
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            check(::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + part);
        }
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text << "\n";
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The sysfs layout of a USB serial converter: the tty's device is a port
// below an interface whose parent, the USB device, holds the ids.
void add_usb_adapter(const std::string& tty, const std::string& vendor, const std::string& product) {
    const std::string root = std::string(SYS_TTY) + "/";
    const std::string usb_device = ".devices/usb1/1-1";
    const std::string port = usb_device + "/1-1:1.0/" + tty;
    make_dirs(root + port);
    write_file(root + usb_device + "/idVendor", vendor);
    write_file(root + usb_device + "/idProduct", product);
    write_file(root + usb_device + "/manufacturer", "Prolific");
    write_file(root + usb_device + "/product", "USB-Serial Controller");
    make_dirs(root + tty);
    // The target is relative to the tty's own directory; from the port it reaches, ../.. is the
    // USB device with the ids.
    check(::symlink(("../" + port).c_str(), (root + tty + "/device").c_str()) == 0, "symlink device");
}

}  // namespace

std::string PtySandbox::enter_private_mount_namespace() {
    // Threads started afterwards share the new namespace, those already running do not, so this
    // belongs before any are started.
    if (::unshare(CLONE_NEWNS) != 0) return g_unavailable = failure("unshare(CLONE_NEWNS)");
    // Nothing mounted here may leak back to the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return g_unavailable = failure("making / private");
    }
    // Opened before the constructor mounts over /dev; later the path would lead to the tmpfs.
    g_real_dev = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_real_dev < 0) return g_unavailable = failure("open /dev");
    g_unavailable.clear();
    return "";
}

PtySandbox::PtySandbox() {
    if (g_real_dev < 0) throw std::runtime_error("no private mount namespace (needs root): " + g_unavailable);
    check(::mount("qor-bench-dev", "/dev", "tmpfs", 0, "mode=0755") == 0, "mount tmpfs on /dev");
    try {
        for (const char* node : {"null", "zero", "urandom"}) {
            const std::string target = std::string("/dev/") + node;
            const std::string source = "/proc/self/fd/" + std::to_string(g_real_dev) + "/" + node;
            if (::access(source.c_str(), F_OK) != 0) continue;
            // A bind mount needs an existing target, so an empty file is made for the device to
            // cover.
            const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            check(fd >= 0, "create " + target);
            ::close(fd);
            check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + target);
        }
        check(::mkdir("/dev/pts", 0755) == 0, "mkdir /dev/pts");
        // newinstance keeps these terminals apart from the system's; ptmxmode makes the ptmx node
        // openable.
        check(::mount("qor-bench-pts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") == 0,
              "mount devpts");
        // posix_openpt opens /dev/ptmx, so the link has to be there first.
        check(::symlink("pts/ptmx", "/dev/ptmx") == 0, "symlink /dev/ptmx");
        check(::mount("qor-bench-sys", SYS_TTY, "tmpfs", 0, "mode=0755") == 0, "mount tmpfs on /sys/class/tty");

        master_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        check(master_fd >= 0, "posix_openpt");
        check(::grantpt(master_fd) == 0 && ::unlockpt(master_fd) == 0, "unlockpt");
        char name[64];
        check(::ptsname_r(master_fd, name, sizeof name) == 0, "ptsname_r");
        // While this descriptor is open, the master does not get a hangup when another user of the
        // slave closes it.
        slave_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        check(slave_fd >= 0, "open the slave");
        // Raw from the start: nothing is echoed or held for a line end.
        termios settings{};
        check(::tcgetattr(slave_fd, &settings) == 0, "tcgetattr");
        ::cfmakeraw(&settings);
        check(::tcsetattr(slave_fd, TCSANOW, &settings) == 0, "tcsetattr");

        check(::symlink(name, "/dev/ttyUSB0") == 0, "symlink /dev/ttyUSB0");
        add_usb_adapter("ttyUSB0", "067b", "2303");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the same undoing is done here.
        // MNT_DETACH lets /dev go despite the mounts still below it.
        if (slave_fd >= 0) ::close(slave_fd);
        if (master_fd >= 0) ::close(master_fd);
        ::umount2(SYS_TTY, MNT_DETACH);
        ::umount2("/dev", MNT_DETACH);
        throw;
    }
}

PtySandbox::~PtySandbox() {
    ::close(slave_fd);
    ::close(master_fd);
    ::umount2(SYS_TTY, MNT_DETACH);
    ::umount2("/dev", MNT_DETACH);
}

}  // namespace qor_bench
