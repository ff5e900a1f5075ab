/*
 * Starts a program with chosen arguments, environment and standard streams, and gathers what it
 * prints. The child is spawned on the far ends of the pipes; the parent closes its copies of those
 * ends, feeds standard input, and then polls both outputs until each is closed or the time limit
 * passes. Only then is the child waited for and its status and run time reported. Failures while
 * setting this up are thrown as exceptions.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tools_test {
namespace {

// Entries in set_env win over the inherited ones and over unset_env: with A=0 inherited and A=1
// set, the old entry is dropped and A=1 is appended at the end.
std::vector<std::string> child_environment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool removed = false;
        for (const std::string& unset : options.unset_env) removed = removed || name == unset;
        for (const std::string& set : options.set_env) removed = removed || name == set.substr(0, set.find('='));
        if (!removed) env.push_back(text);
    }
    env.insert(env.end(), options.set_env.begin(), options.set_env.end());
    return env;
}

// The pointers lead into texts, which must stay alive and unchanged until the spawn. The null at
// the end marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(&text[0]);
    result.push_back(nullptr);
    return result;
}

void must(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    must(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0, "pipe");
    int err_master = -1;
    if (options.stderr_on_terminal) {
        must(openpty(&err_master, &err[1], nullptr, nullptr, nullptr) == 0, "openpty");
        err[0] = err_master;
        // openpty has no close-on-exec option. Without the flag the child would keep spare copies
        // beside its standard streams.
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else {
        must(pipe2(err, O_CLOEXEC) == 0, "pipe");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with default signal dispositions, whatever the test's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // As long as the parent held a writing end, reading would never reach the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        // posix_spawn returns its error number, while must reads errno.
        errno = spawned;
        must(false, "posix_spawn");
    }

    // Small inputs only: written at once, then closed (end of input).
    if (!options.stdin_text.empty()) (void)!write(in[1], options.stdin_text.data(), options.stdin_text.size());
    close(in[1]);

    RunResult result;
    bool callback_done = !options.while_running;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start > options.limit) {
            kill(pid, SIGKILL);
            break;
        }
        // poll skips a negative descriptor, so a finished stream is left out.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        // Short waits let a pending callback react soon. Waking up at all keeps the limit checked
        // when the child is silent.
        poll(fds, 2, callback_done ? 200 : 20);
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            // A pseudo-terminal's master reads EIO once the child's side is closed.
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        }
        if (!callback_done) callback_done = options.while_running(pid);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A death by signal is reported as 128 plus its number, as shells do: a child killed at the
    // limit gives 128 + 9 = 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(out[0]);
    close(err[0]);
    return result;
}

}  // namespace tools_test
