// qor_host's command line: what it refuses, and the commands that need no
// terminal. Each case runs the real executable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "host_run.h"

namespace {

using ::testing::HasSubstr;
using tools_test::run_host;
using tools_test::RunOptions;

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* complaint;  // expected on standard error
};

class BadUsage : public ::testing::TestWithParam<UsageCase> {};

// Each refusal must give status 2, its own reason and the hint to --help, and print nothing on
// standard output, where a caller expects the reply.
TEST_P(BadUsage, ExitsWithTwoAndSaysWhy) {
    const auto result = run_host(GetParam().arguments);
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr(GetParam().complaint));
    EXPECT_THAT(result.err, HasSubstr("qor_host --help"));
    EXPECT_EQ(result.out, "");
}

// A complete command line, so a case built on it fails only because of what ip_with appends.
const std::vector<std::string> kIp = {"ip", "--address", "127.0.0.1", "--key", "k", "--request", "r"};

std::vector<std::string> ip_with(std::vector<std::string> more) {
    std::vector<std::string> arguments = kIp;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// 0, -5 and 10s are refused as timeouts, and so is 2147483648, one more than a 32-bit int holds.
// The -5 is joined to its option by an equals sign, so that it cannot be taken for an option of
// its own. TwoRequests adds a request file to the --request already in kIp.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadUsage,
    ::testing::Values(UsageCase{"NoCommand", {}, "no command given"},
                      UsageCase{"UnknownCommand", {"pay"}, "unknown command 'pay'"},
                      UsageCase{"UnknownOption", ip_with({"--colour", "red"}), "takes no option --colour"},
                      UsageCase{"OptionOfAnotherCommand",
                                {"usb", "--address", "1.2.3.4", "--key", "k", "--request", "r"},
                                "'usb' takes no option --address"},
                      UsageCase{"StrayArgument", ip_with({"extra"}), "unexpected argument 'extra'"},
                      UsageCase{"MissingValue", ip_with({"--timeout"}), "--timeout needs a value"},
                      UsageCase{"MissingAddress", {"ip", "--key", "k", "--request", "r"}, "'ip' needs --address"},
                      UsageCase{"MissingKey", {"usb", "--request", "r"}, "'usb' needs --key"},
                      UsageCase{"MissingRequest", {"ip", "--address", "127.0.0.1", "--key", "k"}, "needs --request"},
                      UsageCase{"TwoRequests", ip_with({"--request-file", "-"}), "give the request once"},
                      UsageCase{"ZeroTimeout", ip_with({"--timeout", "0"}), "not '0'"},
                      UsageCase{"NegativeTimeout", ip_with({"--timeout=-5"}), "not '-5'"},
                      UsageCase{"TimeoutNotANumber", ip_with({"--timeout", "10s"}), "not '10s'"},
                      UsageCase{"TimeoutAboveInt", ip_with({"--timeout", "2147483648"}), "not '2147483648'"},
                      UsageCase{"TimeoutTwice", ip_with({"--timeout", "5", "--timeout", "6"}), "--timeout given twice"},
                      UsageCase{"VersionWithArgument", {"--version", "ip"}, "unexpected argument 'ip'"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// A request file that cannot be read counts as a wrong command line, status 2, and not as a failed
// transaction, status 1.
TEST(HostUsage, UnreadableRequestFileIsBadUsage) {
    const auto result = run_host({"ip", "--address", "127.0.0.1", "--key", "k", "--request-file", "/nonexistent/r"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_THAT(result.err, HasSubstr("cannot read the request file '/nonexistent/r'"));
}

TEST(HostUsage, HelpListsCommandsExitStatusesAndExamples) {
    // The last entry shows that --help wins over the complaint about options that ip would
    // otherwise miss.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"-h"}, {"ip", "--help"}}) {
        const auto result = run_host(arguments);
        EXPECT_EQ(result.exit_status, 0) << arguments[0];
        for (const char* part : {"qor_host ip ", "qor_host usb ", "qor_host state", "qor_host ports",
                                 "Exit status:", "Examples:", "Ctrl-C"})
            EXPECT_THAT(result.out, HasSubstr(part));
        // Help that was asked for goes to standard output, unlike the complaints about a refused
        // command line.
        EXPECT_EQ(result.err, "");
    }
}

TEST(HostUsage, VersionIsTheProjectVersion) {
    const auto result = run_host({"--version"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, std::string("qor_host ") + QOR_EXPECTED_VERSION + "\n");
    EXPECT_EQ(result.err, "");
}

TEST(HostState, ShowsTheStateOfTheFreshlyLoadedLibrary) {
    const auto result = run_host({"state"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("library: "));
    EXPECT_THAT(result.out, HasSubstr("libQOR_POS_SDK_CORE.so"));
    // One string across the lines checks their order as well as their content. Code 0 and the
    // empty message show that loading alone leaves no error behind.
    EXPECT_THAT(result.out, HasSubstr(std::string("\nversion: ") + QOR_EXPECTED_VERSION +
                                      "\nerror code: 0\nerror message: \"\"\n"));
}

TEST(HostState, LoadsTheLibraryNamedByOptionOrEnvironment) {
    const auto named = run_host({"state", "--library", QOR_TEST_LIBRARY});
    EXPECT_EQ(named.exit_status, 0) << named.err;
    EXPECT_THAT(named.out, HasSubstr(std::string("library: ") + QOR_TEST_LIBRARY + "\n"));

    RunOptions environment;
    environment.set_env = {std::string("QOR_POS_SDK_LIBRARY=") + QOR_TEST_LIBRARY};
    // run_program is called directly, so the program's path has to be given here. It drops an
    // inherited value of the same variable before adding this one, so the caller's environment
    // cannot decide the result.
    const auto from_environment = tools_test::run_program({QOR_HOST_PATH, "state"}, environment);
    EXPECT_EQ(from_environment.exit_status, 0) << from_environment.err;
    EXPECT_THAT(from_environment.out, HasSubstr(std::string("library: ") + QOR_TEST_LIBRARY + "\n"));
}

TEST(HostState, MissingOrForeignLibraryExitsWithFour) {
    const auto missing = run_host({"state", "--library", "/nonexistent/libQOR_POS_SDK_CORE.so.1"});
    EXPECT_EQ(missing.exit_status, 4);
    EXPECT_THAT(missing.err, HasSubstr("/nonexistent/libQOR_POS_SDK_CORE.so.1"));

    // A real shared library that is not ours: loads, but lacks the exports.
    const auto foreign = run_host({"state", "--library", "libm.so.6"});
    // Status 4 covers both stages: a file that cannot be loaded, and one that loads but has no
    // QOR_ export.
    EXPECT_EQ(foreign.exit_status, 4);
    EXPECT_THAT(foreign.err, HasSubstr("the library has no export QOR_"));

    RunOptions environment;
    // A bad path gives the same status whether it comes from the option or from the environment.
    environment.set_env = {"QOR_POS_SDK_LIBRARY=/nonexistent/lib.so"};
    const auto from_environment = tools_test::run_program({QOR_HOST_PATH, "state"}, environment);
    EXPECT_EQ(from_environment.exit_status, 4);
}

// Runs against whatever ports the machine has, so only the form of the lines can be checked.
// Without ports the output is empty and the loop does not run.
TEST(HostPorts, ListsEachPortWithItsHardwareIdAndVerdict) {
    const auto result = run_host({"ports"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Three tabs separate four fields, and the verdict is the last of them.
        const auto fields = std::count(line.begin(), line.end(), '\t');
        EXPECT_EQ(fields, 3) << line;
        // The text after the last tab is compared as a whole, because a search for "supported"
        // would also match inside "unsupported".
        const bool verdict = line.size() > 10 && (line.substr(line.rfind('\t') + 1) == "supported" ||
                                                  line.substr(line.rfind('\t') + 1) == "unsupported");
        EXPECT_TRUE(verdict) << line;
    }
}

}  // namespace
