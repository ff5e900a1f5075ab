// qor-terminal-simulator: a payment terminal stand-in, on TCP/IP or on a
// serial line, for trying and testing a till without a terminal.

#include <iostream>
#include <string>
#include <vector>

#include "listen_addresses.h"
#include "simulator_options.h"
#include "terminal_simulator.h"
#include "usb_mode.h"

// Returns 2 for bad arguments, 1 when the simulator cannot start, and 0 after the help, the
// version or a finished run; USB mode supplies its own status. The order matters: help and version
// are answered before anything is opened.
int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "qor-terminal-simulator";
    // With argc 0 there is no program name to skip, and the range stays empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    qor_sim::Options options;
    bool help = false;
    std::string error;
    if (!qor_sim::parse_arguments(arguments, options, help, error)) {
        std::cerr << program << ": " << error << "\nTry '" << program << " --help'.\n";
        return 2;
    }
    if (help) {
        std::cout << qor_sim::usage_text(program);
        return 0;
    }
    if (options.version) {
        std::cout << "qor-terminal-simulator " << QOR_TOOLS_VERSION << "\n";
        return 0;
    }
    if (options.usb) return qor_sim::run_usb_mode(options, program, std::cerr);
    qor_sim::TerminalSimulator simulator(options, std::cerr);
    if (!simulator.start(error)) {
        std::cerr << program << ": " << error << "\n";
        // Recognised by the system's wording inside the message, so the hint depends on start
        // passing that text through.
        if (error.find("Address already in use") != std::string::npos) {
            std::cerr << program << ": another program holds that port. Run the simulator and the till in a "
                      << "network namespace of their own (as root):\n"
                      << "  unshare --net sh -c 'ip link set lo up && " << program << " ... & sleep 1; qor_host ...'\n";
        }
        return 1;
    }
    for (const std::string& line : qor_sim::listening_lines(options.listen_address, options.request_port))
        std::cout << line << "\n";
    // Output to a pipe is buffered, so without this a program waiting for the listening line might
    // not see it while run is busy.
    std::cout.flush();
    simulator.run();
    return 0;
}
