// The simulator's USB mode as integrators run it: the program plays the
// terminal on a pseudo-terminal and runs a host command in a private mount
// namespace where that pseudo-terminal is a supported adapter at
// /dev/ttyUSB0. Needs root (the namespace); skips otherwise.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"
#include "temp_dir.h"

namespace {

// The key qor_host gets in each transaction here. The chunked test gives the simulator no --key
// and still expects a valid signature, so the simulator's default has to be this same key.
const std::string KEY = "demo-key";

// Builds "simulator --usb <simulator arguments> -- <host command>" and runs it. With {"--mode",
// "ok"} and {"true"} the command line ends in "--usb --mode ok -- true"; what follows the "--"
// belongs to the host command.
tools_test::RunResult run_simulator(std::vector<std::string> simulator_arguments,
                                    const std::vector<std::string>& host_command) {
    simulator_arguments.insert(simulator_arguments.begin(), {QOR_SIMULATOR_PATH, "--usb"});
    simulator_arguments.emplace_back("--");
    simulator_arguments.insert(simulator_arguments.end(), host_command.begin(), host_command.end());
    tools_test::RunOptions options;
    // Values set for the test process would otherwise be inherited by the simulator and the host
    // command and could change which libraries they load.
    options.unset_env = {"QOR_POS_SDK_LIBRARY", "LD_PRELOAD"};
    return tools_test::run_program(simulator_arguments, options);
}

std::vector<std::string> qor_host_usb(const std::string& request, const std::string& timeout_ms = "10000") {
    return {QOR_HOST_PATH, "usb", "--key", KEY, "--request", request, "--timeout", timeout_ms};
}

// Bad usage, as a shell sees it: status 2, the reason and where to look.
TEST(SimulatorProgram, BadUsageExitsWithTwoAndPointsToTheHelp) {
    // The last case has --usb, yet this test does not skip without root: a usage error has to be
    // found before the missing root, which would give status 125 instead of 2.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--listen", "localhost"}, {"--bogus"}, {"--usb", "--listen", "127.0.0.1", "--", "true"}}) {
        std::vector<std::string> command = {QOR_SIMULATOR_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto result = tools_test::run_program(command, {});
        EXPECT_EQ(result.exit_status, 2) << arguments.front() << ": " << result.err;
        EXPECT_NE(result.err.find("Try '"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--help'"), std::string::npos) << result.err;
    }
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "the simulator's USB mode needs root for its mount namespace"

TEST(SimulatorUsbMode, QorHostRunsATransactionInsideIt) {
    SKIP_UNLESS_ROOT();
    const std::string sale = R"({"type":"sale","amount":1250})";
    const std::string echoed = R"("request":"{\"type\":\"sale\",\"amount\":1250}"})";
    const struct {
        const char* name;
        std::vector<std::string> simulator;
        std::string timeout_ms;
        int exit_status;
        std::string out;
        std::string err;  // part of what qor_host says on failure
    } cases[] = {
        {"approved",
         {"--key", KEY},
         "10000",
         0,
         R"({"status":"APPROVED","signature":"valid","amount":1250,)" + echoed + "\n",
         ""},
        {"declined above the limit",
         {"--key", KEY, "--decline-above", "1249"},
         "10000",
         0,
         R"({"status":"DECLINED","signature":"valid","amount":1250,)" + echoed + "\n",
         ""},
        {"pass-through reply", {"--key", KEY, "--mode", "ok"}, "10000", 0, "OK\n", ""},
        {"wrong signature", {"--key", KEY, "--mode", "wrong-signature"}, "10000", 1, "", "error 8: Invalid hash."},
        // qor_host checks with demo-key; the terminal signs with another key.
        {"other key", {"--key", "other-key"}, "10000", 1, "", "error 8: Invalid hash."},
        {"no answer", {"--key", KEY, "--mode", "never"}, "1500", 3, "", ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto result = run_simulator(entry.simulator, qor_host_usb(sale, entry.timeout_ms));
        EXPECT_EQ(result.exit_status, entry.exit_status) << result.err;
        EXPECT_EQ(result.out, entry.out) << result.err;
        EXPECT_NE(result.err.find(entry.err), std::string::npos) << result.err;
        // The terminal saw the request the library signed, on the listed adapter.
        EXPECT_NE(result.err.find("terminal on /dev/ttyUSB0 (/dev/pts/0), listed as USB 067b:2303"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("received on /dev/ttyUSB0: @"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("host command ended with status " + std::to_string(entry.exit_status)),
                  std::string::npos)
            << result.err;
    }
}

TEST(SimulatorUsbMode, ChunkedReplyLongerThanOneReadArrivesWhole) {
    SKIP_UNLESS_ROOT();
    const auto result = run_simulator({"--mode", "chunked"}, qor_host_usb(R"({"amount":1})"));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_GT(result.out.size(), 3072u * 2);
    // rfind with position 0 matches only at the very start, which makes this a "starts with"
    // check.
    EXPECT_EQ(result.out.rfind(R"({"status":"APPROVED","signature":"valid","amount":1,"request":)", 0), 0u)
        << result.out.substr(0, 200);
    // The end of the reply, a closing quote and brace, then the newline qor_host prints after it.
    // A reply cut short would lack them.
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "\"}\n");
}

// The record of a USB run: one line per request the host command made, in
// order, each with the till's reference and what the terminal did.
TEST(SimulatorUsbMode, RecordsEachRequestOfTheHostCommand) {
    SKIP_UNLESS_ROOT();
    qor_test::TempDir directory("qor-usb-record-");
    const std::string path = directory.file("terminal.jsonl");
    const std::vector<std::string> sale = qor_host_usb(R"({"amount":5,"reference":"U-1"})");
    const std::vector<std::string> status = qor_host_usb(R"({"type":"status","reference":"U-2"})", "1000");
    std::string both;
    for (const auto* command : {&sale, &status}) {
        for (const auto& word : *command) both += "'" + word + "' ";
        both += command == &sale ? "&& " : "";
    }
    const auto result = run_simulator({"--key", KEY, "--mode", "late,never", "--late-ms", "200", "--record", path},
                                      {"sh", "-c", both + "; exit 0"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find(R"("reference":"U-1")"), std::string::npos) << result.out;
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    for (const char* member : {R"("n":1,)", R"("mode":"late")", R"("reference":"U-1")", R"("outcome":"replied")"})
        EXPECT_NE(lines[0].find(member), std::string::npos) << member << "\n" << lines[0];
    for (const char* member : {R"("n":2,)", R"("mode":"never")", R"("reference":"U-2")", R"("outcome":"not-answered")"})
        EXPECT_NE(lines[1].find(member), std::string::npos) << member << "\n" << lines[1];
}

TEST(SimulatorUsbMode, TheHostSeesASupportedAdapterAndTheSystemDoesNot) {
    SKIP_UNLESS_ROOT();
    struct stat before {};
    // lstat looks at the entry itself, so even a link that leads nowhere counts as existing. The
    // state is remembered instead of required to be absent, so a machine with a real adapter
    // passes too.
    const bool existed = lstat("/dev/ttyUSB0", &before) == 0;
    const auto result = run_simulator({}, {QOR_HOST_PATH, "ports"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("/dev/ttyUSB0\tUSB VID:PID=067b:2303 ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\tsupported\n"), std::string::npos) << result.out;
    // The mounts stayed inside the simulator's namespace.
    struct stat after {};
    EXPECT_EQ(lstat("/dev/ttyUSB0", &after) == 0, existed);
}

TEST(SimulatorUsbMode, ExitsWithTheHostCommandsStatus) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char* name;
        std::vector<std::string> simulator;
        std::vector<std::string> command;
        int exit_status;
        const char* err;
    } cases[] = {
        {"exit code", {}, {"sh", "-c", "exit 7"}, 7, "host command ended with status 7"},
        {"signal", {}, {"sh", "-c", "kill -TERM $$"}, 128 + 15, "host command ended with status 143"},
        {"not found", {}, {"/nonexistent/host-command"}, 127, "cannot run /nonexistent/host-command"},
        {"cannot execute", {}, {"/dev/null"}, 126, "cannot run /dev/null"},
        {"no shim",
         {"--modem-shim", "/nonexistent/shim.so"},
         {"true"},
         125,
         "the modem-line shim /nonexistent/shim.so cannot be read"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto result = run_simulator(entry.simulator, entry.command);
        EXPECT_EQ(result.exit_status, entry.exit_status) << result.err;
        EXPECT_NE(result.err.find(entry.err), std::string::npos) << result.err;
    }
}

// What an unprivileged child needs, copied into a world-readable temporary
// directory: the checkout (the program, a sanitizer's suppressions file) may
// lie below a directory that only root can enter.
class ReadableCopies {
public:
    // Mode 0755 lets other users enter the directory. The overload with an error code does not
    // throw; a failure is kept for ok(), to be asked before anything is copied.
    ReadableCopies() {
        std::error_code error;
        std::filesystem::permissions(directory_.path, std::filesystem::perms(0755), error);
        readable_ = !error;
    }

    bool ok() const { return readable_; }

    // Keeps only the file name, so two sources of the same name share one target and the later
    // copy replaces the earlier. Mode 0755 covers both uses: the program must be executable, a
    // suppressions file readable. A failed copy throws.
    std::string copy(const std::string& path) {
        const std::filesystem::path target = directory_.path / std::filesystem::path(path).filename();
        std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(target, std::filesystem::perms(0755));
        return target.string();
    }

    // The sanitizer option variables of this process with each file they
    // name ("suppressions=FILE") replaced by a readable copy.
    std::vector<std::string> sanitizer_options() {
        std::vector<std::string> set;
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* value = std::getenv(name);
            // A variable that is not set stays out of the result, so the child does not get an
            // empty one in its place.
            if (value == nullptr) continue;
            std::istringstream options(value);
            std::string option, rewritten;
            // The options are separated by colons. "a=1:suppressions=/src/x.supp" becomes
            // "a=1:suppressions=<directory>/x.supp"; options other than suppressions pass
            // unchanged.
            while (std::getline(options, option, ':')) {
                const std::string key = "suppressions=";
                if (option.rfind(key, 0) == 0) option = key + copy(option.substr(key.size()));
                rewritten += (rewritten.empty() ? "" : ":") + option;
            }
            set.push_back(std::string(name) + "=" + rewritten);
        }
        return set;
    }

private:
    qor_test::TempDir directory_{"qor-unprivileged."};
    bool readable_ = false;
};

TEST(SimulatorUsbMode, WithoutRootItSaysSoAndFails) {
    SKIP_UNLESS_ROOT();
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
    ReadableCopies copies;
    ASSERT_TRUE(copies.ok());
    tools_test::RunOptions options;
    options.set_env = copies.sanitizer_options();
    const std::string simulator = copies.copy(QOR_SIMULATOR_PATH);
    const auto result = tools_test::run_program(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", simulator, "--usb", "--", "true"},
        options);
    EXPECT_EQ(result.exit_status, 125) << result.err;
    EXPECT_NE(result.err.find("--usb needs root"), std::string::npos) << result.err;
}

TEST(SimulatorUsbMode, UsageErrorsExitWithTwo) {
    // The first command line lacks a host command, the second names a mode that does not exist.
    // Neither gets as far as needing root, so there is no skip.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{QOR_SIMULATOR_PATH, "--usb"},
          std::vector<std::string>{QOR_SIMULATOR_PATH, "--usb", "--mode", "silent", "--", "true"}}) {
        const auto result = tools_test::run_program(arguments);
        EXPECT_EQ(result.exit_status, 2) << result.err;
        // One line that says why, and where the help is; not the whole help.
        EXPECT_NE(result.err.find("\nTry '" + std::string(QOR_SIMULATOR_PATH) + " --help'.\n"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("usage:"), std::string::npos) << result.err;
        // Two newlines in all: one ends the reason, the other ends the line that points to the
        // help.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    }
}

TEST(SimulatorUsbMode, VersionIsTheProjectVersion) {
    const auto result = tools_test::run_program({QOR_SIMULATOR_PATH, "--version"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, std::string("qor-terminal-simulator ") + QOR_EXPECTED_VERSION + "\n");
}

}  // namespace
