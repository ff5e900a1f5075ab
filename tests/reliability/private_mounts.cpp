/*
 * Moves the process into its own mount namespace, then mounts, remounts and detaches file systems
 * there. The entry step records its outcome in two globals instead of throwing; the mount helpers
 * do not consult them.
 */
#include "private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace reliability {

namespace {

bool g_available = false;
// Success leaves this text unchanged, so it only has meaning while g_available is false.
std::string g_reason = "main() did not enter a private mount namespace";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

void enter_private_mount_namespace() {
    // Has to come first: in the shared namespace, the recursive MS_PRIVATE below would change the
    // host's own mounts.
    if (unshare(CLONE_NEWNS) != 0) {
        g_reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return;
    }
    // Nothing mounted here may reach the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_reason = std::string("making / private: ") + std::strerror(errno);
        return;
    }
    g_available = true;
}

bool private_mounts_available() { return g_available; }
const std::string& private_mounts_unavailable_reason() { return g_reason; }

void mount_tmpfs(const std::string& directory, const std::string& options) {
    if (mount("qor-reliability", directory.c_str(), "tmpfs", 0, options.c_str()) != 0)
        fail("mount tmpfs on " + directory);
}

void remount_read_only(const std::string& directory) {
    if (mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        fail("remount " + directory + " read-only");
}

void unmount(const std::string& directory) {
    // MNT_DETACH takes the mount out of the tree even while files on it are open.
    if (umount2(directory.c_str(), MNT_DETACH) != 0) fail("unmount " + directory);
}

}  // namespace reliability
