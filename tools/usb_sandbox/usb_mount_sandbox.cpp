#include "usb_mount_sandbox.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_sandbox {

namespace {

bool g_available = false;
std::string g_reason = "enter_private_mount_namespace() was not called";
int g_real_dev = -1;  // the system's /dev, still reachable under our own

const char* const kSysTty = "/sys/class/tty";
// Device nodes of the system's /dev that the process may still need.
const char* const kPassedThroughNodes[] = {"null", "zero", "full", "random", "urandom"};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(errno_text(what.c_str()));
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text << "\n";
    if (!out) throw std::runtime_error("cannot write " + path);
}

void make_dirs(const std::string& path) {
    std::string partial;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error(errno_text(("mkdir " + partial).c_str()));
        }
    }
}

}  // namespace

void UsbSandbox::enter_private_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        g_reason = errno_text("unshare(CLONE_NEWNS)");
        return;
    }
    // Nothing mounted here may leak back to the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_reason = errno_text("making / private");
        return;
    }
    g_real_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_real_dev < 0) {
        g_reason = errno_text("open /dev");
        return;
    }
    // Probe once that a tmpfs can be mounted where the sandbox needs it.
    if (mount("qor-usb-sys", kSysTty, "tmpfs", 0, "mode=0755") != 0) {
        g_reason = errno_text("mount tmpfs on /sys/class/tty");
        return;
    }
    umount2(kSysTty, MNT_DETACH);
    g_available = true;
}

bool UsbSandbox::available() { return g_available; }
const std::string& UsbSandbox::unavailable_reason() { return g_reason; }

UsbSandbox::UsbSandbox() {
    if (!g_available) throw std::runtime_error("no private mount namespace: " + g_reason);
    check(mount("qor-usb-dev", "/dev", "tmpfs", 0, "mode=0755") == 0, "mount tmpfs on /dev");
    try {
        for (const char* node : kPassedThroughNodes) {
            const std::string target = std::string("/dev/") + node;
            const std::string source = "/proc/self/fd/" + std::to_string(g_real_dev) + "/" + node;
            if (access(source.c_str(), F_OK) != 0) continue;  // not every system has them all
            const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            check(fd >= 0, "create " + target);
            close(fd);
            check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + target);
        }
        // A pseudo-terminal instance of our own: /dev/pts/0 is the first one we open.
        check(mkdir("/dev/pts", 0755) == 0, "mkdir /dev/pts");
        check(mount("qor-usb-pts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") == 0,
              "mount devpts");
        check(symlink("pts/ptmx", "/dev/ptmx") == 0, "symlink /dev/ptmx");
        check(mount("qor-usb-sys", kSysTty, "tmpfs", 0, "mode=0755") == 0, "mount tmpfs on /sys/class/tty");
    } catch (...) {
        umount2("/dev", MNT_DETACH);
        throw;
    }
}

UsbSandbox::~UsbSandbox() {
    umount2(kSysTty, MNT_DETACH);
    umount2("/dev", MNT_DETACH);  // takes the nested pts and node mounts along
}

void UsbSandbox::add_usb_device(const std::string& tty_name, const std::string& vendor, const std::string& product,
                                const std::string& serial_number) {
    // The layout of a USB serial converter: the tty's device is the port
    // below an interface, whose parent is the USB device with the ids.
    const std::string bus = std::to_string(next_bus++);
    const std::string usb_device = ".devices/usb" + bus + "/" + bus + "-1";
    const std::string port = usb_device + "/" + bus + "-1:1.0/" + tty_name;
    const std::string root = std::string(kSysTty) + "/";
    make_dirs(root + port);
    write_file(root + usb_device + "/idVendor", vendor);
    write_file(root + usb_device + "/idProduct", product);
    write_file(root + usb_device + "/manufacturer", "Prolific");
    write_file(root + usb_device + "/product", "USB-Serial Controller");
    if (!serial_number.empty()) write_file(root + usb_device + "/serial", serial_number);
    make_dirs(root + tty_name);
    check(symlink(("../" + port).c_str(), (root + tty_name + "/device").c_str()) == 0, "symlink device of " + tty_name);
}

void UsbSandbox::add_device_link(const std::string& name, const std::string& target) {
    check(symlink(target.c_str(), ("/dev/" + name).c_str()) == 0, "symlink /dev/" + name);
}

void UsbSandbox::add_regular_file(const std::string& name) { write_file("/dev/" + name, "not a terminal"); }

}  // namespace qor_sandbox
