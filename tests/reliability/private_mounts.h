#pragma once
// Small file systems of the tests' own (a tiny tmpfs that fills up, one
// that turns read-only) need a mount namespace of their own. The fault
// tests' main() enters it while the process still has one thread; where
// that is impossible (not root) the tests that need it skip.

#include <string>

namespace reliability {

// From main() only, before any thread exists.
void enter_private_mount_namespace();
bool private_mounts_available();
const std::string& private_mounts_unavailable_reason();

// Each throws std::runtime_error on failure.
void mount_tmpfs(const std::string& directory, const std::string& options);
void remount_read_only(const std::string& directory);
void unmount(const std::string& directory);

}  // namespace reliability

#define QOR_SKIP_WITHOUT_PRIVATE_MOUNTS() \
    do { \
        if (!::reliability::private_mounts_available()) \
            GTEST_SKIP() << "needs a private mount namespace (run as root): " \
                         << ::reliability::private_mounts_unavailable_reason(); \
    } while (0)
