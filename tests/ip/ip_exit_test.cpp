// A host program that returns from main while another of its threads waits
// for an IP reply exits with its own status: nothing of the library's tears
// down state under the waiting thread, nor ends the process.

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct HostRun {
    int status = -1;
    std::string output;  // standard output and error together
};

HostRun run_host(const char* program) {
    HostRun result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[512];
    for (ssize_t count; (count = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipe_fds[0]);
    waitpid(child, &result.status, 0);
    return result;
}

TEST(IpExitTest, HostReturningFromMainDuringAWaitExitsCleanly) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const HostRun host = run_host(QOR_EXIT_HOST_PROGRAM);
        EXPECT_NE(host.output.find("waiting\n"), std::string::npos) << host.output;
        EXPECT_EQ(host.output.find("the wait returned"), std::string::npos) << host.output;
        EXPECT_EQ(host.output.find("terminate called"), std::string::npos) << host.output;
        ASSERT_TRUE(WIFEXITED(host.status)) << "ended by signal " << WTERMSIG(host.status) << "\n" << host.output;
        EXPECT_EQ(WEXITSTATUS(host.status), 0) << host.output;
    }
}

}  // namespace
