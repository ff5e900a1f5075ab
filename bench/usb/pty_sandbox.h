#pragma once
// A stand-in for a USB-to-serial adapter: a pseudo-terminal whose slave the
// real serial library lists as /dev/ttyUSB0 of a supported adapter
// (067b:2303). The process enters a private mount namespace while it still
// has one thread; the sandbox then mounts a private /dev (with a devpts
// instance of its own) and /sys/class/tty there, and unmounts them at the end.

#include <string>

namespace qor_bench {

class PtySandbox {
public:
    // From main(), before any thread exists. The empty text, or why not.
    static std::string enter_private_mount_namespace();

    // Throws std::runtime_error when a mount or the pseudo-terminal fails.
    PtySandbox();
    ~PtySandbox();
    PtySandbox(const PtySandbox&) = delete;
    PtySandbox& operator=(const PtySandbox&) = delete;

    // The terminal's side of the line.
    int master() const { return master_fd; }

private:
    int master_fd = -1;
    int slave_fd = -1;  // held open so the line keeps existing between the library's opens
};

}  // namespace qor_bench
