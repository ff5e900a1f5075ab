// qor_host: the host command-line tool. Loads the library with dlopen, runs
// one transaction (or a small query), and exits with a status that tells the
// outcome apart (exit_status.h).

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "exit_status.h"
#include "host_options.h"
#include "library_loader.h"
#include "serial_ports.h"
#include "transaction.h"
#include "usage.h"
#include "wide_text.h"

namespace {

using namespace qor_host;

// Set only in the build tree's copy of the tool (tools/qor_host/CMakeLists.txt).
#ifdef QOR_HOST_BUILD_TREE_LIBRARY
const char* const kBuildTreeLibrary = QOR_HOST_BUILD_TREE_LIBRARY;
#else
// Null makes library_candidates leave this place out.
const char* const kBuildTreeLibrary = nullptr;
#endif

// False means only that the file could not be opened; an empty file gives an empty request. Text
// given with --request is passed on as typed, while a file or standard input loses its trailing
// line ends: 'abc\r\n' becomes 'abc'.
bool read_request(const HostOptions& options, std::string& request) {
    if (options.request_file.empty()) {
        request = options.request;
        return true;
    }
    std::ostringstream text;
    if (options.request_file == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream file(options.request_file, std::ios::binary);
        if (!file) return false;
        text << file.rdbuf();
    }
    request = text.str();
    // A file usually ends in a line end that is no part of the request.
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) request.pop_back();
    return true;
}

int show_state(const LoadedLibrary& library) {
    const int code = library.api.GetErrorCode();
    const std::string message = narrow_units(library.api.GetErrorMessage());
    const char* version = library.api.GetVersion != nullptr ? library.api.GetVersion() : "unknown";
    std::printf("library: %s\nversion: %s\nerror code: %d\nerror message: \"%s\"\n", library.path.c_str(), version,
                code, message.c_str());
    return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_TERMINAL_ERROR;
}

// Leaves the library until it is needed: help, version and ports end before it is loaded, and an
// unreadable request file is reported as bad usage before a load is tried. The state command
// passes through read_request with no request set and gets an empty one.
int run(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    HostOptions options;
    std::string error;
    if (!parse_options(arguments, options, error)) {
        std::fprintf(stderr, "qor_host: %s\nTry 'qor_host --help'.\n", error.c_str());
        return EXIT_USAGE;
    }
    if (options.command == Command::Help) {
        std::fputs(kUsage, stdout);
        return EXIT_OK;
    }
    if (options.command == Command::Version) {
        std::printf("qor_host %s\n", QOR_TOOLS_VERSION);
        return EXIT_OK;
    }
    if (options.command == Command::Ports) return list_serial_ports();

    std::string request;
    if (!read_request(options, request)) {
        std::fprintf(stderr, "qor_host: cannot read the request file '%s'\n", options.request_file.c_str());
        return EXIT_USAGE;
    }
    LoadedLibrary library;
    if (!load_library(options.library, kBuildTreeLibrary, library, error)) {
        std::fprintf(stderr, "qor_host: %s\n", error.c_str());
        return EXIT_NO_LIBRARY;
    }
    if (options.command == Command::State) return show_state(library);
    return run_transaction(library.api, options, request);
}

}  // namespace

// Without these handlers an escaping exception would abort the process, which a shell reports as
// 134 and so looks like the statuses kept for signals. An exception from run ends as status 1
// instead.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "qor_host: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "qor_host: unexpected failure\n");
    }
    return EXIT_TERMINAL_ERROR;
}
