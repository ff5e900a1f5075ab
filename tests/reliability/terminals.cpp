/*
 * Starts a program as a child process, waits for its ready line and ends it again. The constructor
 * sends the child's standard output into a pipe and reads that until the ready line is whole or
 * the time is up. From then on the object holds the process id and the pipe's read end, which
 * end() gives up.
 */
#include "terminals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "deadline.h"

extern char** environ;

namespace reliability {

using qor_test::remaining_ms;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// ---- ChildProcess -------------------------------------------------------------

std::string simulator_program() {
#ifdef QOR_TERMINAL_SIMULATOR_PROGRAM
    return QOR_TERMINAL_SIMULATOR_PROGRAM;
#else
    return "";
#endif
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& ready_prefix, std::chrono::milliseconds bound) {
    int pipe_ends[2];
    // The copy that dup2 makes on the child's standard output does not inherit close-on-exec, so
    // it alone survives the exec.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this write end still open here, the child's exit would never show as end of file, and
    // the loop below would wait out its whole bound.
    close(pipe_ends[1]);
    output = pipe_ends[0];
    if (spawned != 0) {
        // posix_spawn returns its error number, while fail() reads errno.
        errno = spawned;
        pid = -1;
        fail("posix_spawn " + program);
    }
    // Read the child's output until the ready line has come.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string seen;
    // The newline must follow the prefix, so a ready line split over two reads is not taken
    // half-written.
    while (seen.find(ready_prefix) == std::string::npos ||
           seen.find('\n', seen.find(ready_prefix)) == std::string::npos) {
        pollfd entry{output, POLLIN, 0};
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        char buffer[256];
        const ssize_t count = ready > 0 ? read(output, buffer, sizeof buffer) : 0;
        if (count <= 0) {
            int status = 0;
            const bool exited = waitpid(pid, &status, WNOHANG) == pid;
            // Already reaped: end() must not signal a process id that may be reused. It is called
            // here because a throwing constructor runs no destructor.
            if (exited) pid = -1;
            end();
            throw std::runtime_error(program + " did not get ready (" +
                                     (exited ? "exited with status " + std::to_string(status)
                                             : std::string(ready < 0 ? std::strerror(errno) : "no output")) +
                                     "); its output: " + seen);
        }
        seen.append(buffer, static_cast<std::size_t>(count));
    }
}

ChildProcess::~ChildProcess() { end(); }

void ChildProcess::end() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    if (output >= 0) close(output);
    output = -1;
}

}  // namespace reliability
