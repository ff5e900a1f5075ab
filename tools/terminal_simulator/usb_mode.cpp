/*
 * Runs a host command against a simulated serial terminal: a pseudo-terminal stands in for
 * /dev/ttyUSB0 inside a private mount namespace. run_usb_mode() checks root, shim and record file
 * first, then builds the sandbox and the line, blocks the signals it wants to read, and only then
 * forks the host. After that one loop alternates between serving the line and reading a signal,
 * until waitpid() reports that the host has ended. The host's exit status becomes the result; a
 * failed setup step returns EXIT_SETUP_FAILED.
 */
#include "usb_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "serial_terminal.h"
#include "usb_mount_sandbox.h"

namespace qor_sim {

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    // Owned by this object, and not copyable because two owners would close the same number twice.
    // A negative value is held but not closed.
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Reads errno at the time of the call, so nothing that can change it may come between the failure
// and this.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The shim named on the command line, else the one next to this program (the
// build tree), else the installed one in its directory beside the program's.
std::string shim_path(const Options& options) {
    if (!options.modem_shim.empty()) return options.modem_shim;
    char self[PATH_MAX];
    // readlink does not terminate the text, hence the length passed to the string below.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return MODEM_SHIM_FILE;
    std::string directory(self, static_cast<std::size_t>(length));
    // Keeps the trailing slash: "/opt/x/bin/sim" becomes "/opt/x/bin/".
    directory.erase(directory.rfind('/') + 1);
    const std::string beside = directory + MODEM_SHIM_FILE;
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    // Returned without a check; run_usb_mode() tests whether the chosen shim can be read.
    return directory + QOR_SIM_INSTALLED_SHIM_DIR + "/" + MODEM_SHIM_FILE;
}

// The master side of a fresh pseudo-terminal, non-blocking, and its slave,
// raw from the start, so that nothing the host's library writes is echoed
// back to it before it sets the line up itself.
void open_pseudo_terminal(int& master, int& slave, std::string& slave_name) {
    // Both descriptors go straight into the caller's variables, so the caller can close them if a
    // later step throws.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0) throw std::runtime_error(errno_text("posix_openpt"));
    char name[64];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error(errno_text("unlocking the pseudo-terminal"));
    slave_name = name;
    // Held open for the whole run, so the master side does not hang up each
    // time the host closes the port between transactions.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error(errno_text("open " + slave_name));
    termios settings{};
    if (::tcgetattr(slave, &settings) != 0) throw std::runtime_error(errno_text("tcgetattr"));
    ::cfmakeraw(&settings);
    // The settings belong to the device and not to this descriptor, so they also hold for the host
    // when it opens the line by name.
    if (::tcsetattr(slave, TCSANOW, &settings) != 0) throw std::runtime_error(errno_text("tcsetattr"));
}

// The shim first in LD_PRELOAD; a sanitized host must accept a library
// loaded ahead of its run-time.
void prepare_host_environment(const std::string& shim) {
    // Changes this process's own environment, which the host inherits through fork and execvp, so
    // it must run before start_host(). Libraries already preloaded are kept: with LD_PRELOAD
    // "a.so" the host gets the shim's path, a colon and "a.so".
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string preloads = shim + (preload != nullptr && *preload != '\0' ? ":" + std::string(preload) : "");
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
}

// The command needs at least one word, since argv[0] names the program. The pointers refer to the
// caller's strings, and the closing null tells execvp where the list ends.
pid_t start_host(const std::vector<std::string>& command, const sigset_t& original_mask) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // A blocked signal mask survives execvp, so the child restores the original one first;
    // otherwise the host would not receive SIGTERM or Ctrl-C. If execvp fails, _exit leaves
    // without running the parent's exit handlers or flushing its copied buffers a second time.
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        ::execvp(argv[0], argv.data());
        const int failure = errno;
        const std::string message = "cannot run " + command[0] + ": " + std::strerror(failure) + "\n";
        (void)!::write(STDERR_FILENO, message.data(), message.size());
        ::_exit(failure == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_EXECUTE);
    }
    return pid;
}

int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a host ended by SIGKILL (9) gives 137, by SIGTERM (15) 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return EXIT_SETUP_FAILED;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

}  // namespace

int run_usb_mode(const Options& options, const std::string& program, std::ostream& log) {
    const std::string name = program + ": ";
    if (::geteuid() != 0) {
        log << name << "--usb needs root: it mounts a private /dev and /sys/class/tty for the host command\n";
        return EXIT_SETUP_FAILED;
    }
    const std::string shim = shim_path(options);
    if (::access(shim.c_str(), R_OK) != 0) {
        log << name << "the modem-line shim " << shim << " cannot be read (choose one with --modem-shim PATH)\n";
        return EXIT_SETUP_FAILED;
    }
    RecordFile record(options.record_path);
    if (!record.ok()) {
        log << name << "cannot open the record file " << options.record_path << ": " << std::strerror(errno) << "\n";
        return EXIT_SETUP_FAILED;
    }
    qor_sandbox::UsbSandbox::enter_private_mount_namespace();
    if (!qor_sandbox::UsbSandbox::available()) {
        log << name << "cannot make a private mount namespace: " << qor_sandbox::UsbSandbox::unavailable_reason()
            << "\n";
        return EXIT_SETUP_FAILED;
    }
    // Declared outside the try block so that the sandbox lasts until this function returns, after
    // the host has ended.
    std::unique_ptr<qor_sandbox::UsbSandbox> sandbox;
    int master = -1;
    int slave = -1;
    std::string slave_name;
    try {
        sandbox = std::make_unique<qor_sandbox::UsbSandbox>();
        open_pseudo_terminal(master, slave, slave_name);
        sandbox->add_device_link("ttyUSB0", slave_name);
        sandbox->add_usb_device("ttyUSB0", "067b", "2303");
    } catch (const std::exception& failure) {
        // The Descriptor guards are created only after this block, so a failure in it has to close
        // by hand whatever was opened.
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        log << name << "cannot set the terminal up: " << failure.what() << "\n";
        return EXIT_SETUP_FAILED;
    }
    const Descriptor master_side(master);
    const Descriptor slave_side(slave);

    // Signals arrive as readable data, so one poll watches the line and them.
    sigset_t watched;
    sigemptyset(&watched);
    for (const int signal_number : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&watched, signal_number);
    // Blocked before the fork: a host that ends at once leaves its SIGCHLD pending for the
    // signalfd instead of being missed. The old mask is kept for the child.
    sigset_t original_mask;
    ::sigprocmask(SIG_BLOCK, &watched, &original_mask);
    const Descriptor signals(::signalfd(-1, &watched, SFD_CLOEXEC));
    if (signals.fd < 0) {
        log << name << errno_text("signalfd") << "\n";
        return EXIT_SETUP_FAILED;
    }

    log << "[simulator] mode " << mode_names(options) << ", key \"" << options.key << "\": terminal on "
        << "/dev/ttyUSB0 (" << slave_name << "), listed as USB 067b:2303" << std::endl;
    log << "[simulator] running: " << joined(options.host_command) << std::endl;
    prepare_host_environment(shim);
    const pid_t host = start_host(options.host_command, original_mask);
    if (host < 0) {
        log << name << errno_text("fork") << "\n";
        return EXIT_SETUP_FAILED;
    }

    SerialTerminal terminal(options, log, master_side.fd, "/dev/ttyUSB0", &record);
    // Once serve() returns false the line is not served again, and the loop only waits for
    // signals.
    bool line_works = true;
    for (;;) {
        if (line_works) {
            line_works = terminal.serve(signals.fd);
        }
        signalfd_siginfo received{};
        // The signalfd is a blocking one, so this waits until a signal arrives.
        const ssize_t count = ::read(signals.fd, &received, sizeof received);
        if (count < 0 && errno == EINTR) continue;
        // Without signals the end of the host could not be noticed, so it is killed, and the
        // waitpid() below then blocks until it is gone.
        if (count != static_cast<ssize_t>(sizeof received)) {
            log << name << errno_text("reading signals") << "\n";
            ::kill(host, SIGKILL);
        } else if (received.ssi_signo == SIGTERM || received.ssi_signo == SIGHUP) {
            ::kill(host, static_cast<int>(received.ssi_signo));
        }
        // Ctrl-C reaches the host as part of the terminal's foreground group:
        // the simulator only waits for the host to end.
        int status = 0;
        // Asked after each signal, whichever it was, because pending signals of one kind merge
        // into one. WNOHANG returns 0 while the host is still running, for instance when SIGCHLD
        // only reports that it was stopped, and the loop goes on.
        const pid_t ended = ::waitpid(host, &status, count == static_cast<ssize_t>(sizeof received) ? WNOHANG : 0);
        if (ended == host) {
            const int result = exit_status_of(status);
            log << "[simulator] host command ended with status " << result << std::endl;
            return result;
        }
    }
}

}  // namespace qor_sim
