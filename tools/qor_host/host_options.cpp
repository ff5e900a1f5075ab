/*
 * Turns the argument list into a HostOptions, or into a one-line reason for refusing it. The first
 * word must be the command, because takes uses it to decide which options may follow. The loop in
 * parse_options splits each option into name and value, checks the name and stores the value;
 * required options are checked after the loop, so their order is free. Of the values, only the
 * time-out is examined here.
 */
#include "host_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qor_host {
namespace {

// Writes `value` only on success. "1500" gives 1500; "15s" fails because parsing stops at the s,
// and "0" fails the range test.
bool parse_timeout(const std::string& text, int& value, std::string& error) {
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number look too large.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || parsed < 1 || parsed > INT_MAX) {
        error = "--timeout takes a whole number of milliseconds from 1 to " + std::to_string(INT_MAX) + ", not '" +
                text + "'";
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// Leaves `command` alone when the word matches nothing.
bool command_of(const std::string& word, Command& command) {
    if (word == "ip")
        command = Command::Ip;
    else if (word == "usb")
        command = Command::Usb;
    else if (word == "state")
        command = Command::State;
    else if (word == "ports")
        command = Command::Ports;
    else if (word == "help" || word == "--help" || word == "-h")
        command = Command::Help;
    else if (word == "--version")
        command = Command::Version;
    else
        return false;
    return true;
}

// Which options each command takes.
bool takes(Command command, const std::string& name) {
    const bool transaction = command == Command::Ip || command == Command::Usb;
    if (name == "--library") return command == Command::State || transaction;
    if (name == "--address") return command == Command::Ip;
    if (name == "--key" || name == "--request" || name == "--request-file" || name == "--timeout" ||
        name == "--log-dir")
        return transaction;
    // Unknown names end here. They give the same false as an option of another command, so the
    // caller words both alike: 'ports' takes no option --key.
    return false;
}

const char* command_name(Command command) {
    switch (command) {
    case Command::Ip: return "ip";
    case Command::Usb: return "usb";
    case Command::State: return "state";
    case Command::Ports: return "ports";
    case Command::Help:
    case Command::Version: break;
    }
    // parse_options returns for Help and Version before any of its messages needs a name.
    return "help";
}

}  // namespace

// After a false return `options` may be partly filled and must not be used. A repeated --library,
// --address, --key or --log-dir replaces the earlier value, while a second --timeout or a second
// request is refused.
bool parse_options(const std::vector<std::string>& arguments, HostOptions& options, std::string& error) {
    options = HostOptions{};
    if (arguments.empty()) {
        error = "no command given";
        return false;
    }
    if (!command_of(arguments[0], options.command)) {
        error = "unknown command '" + arguments[0] + "'";
        return false;
    }
    // Words after `help` are ignored, whereas `--version` refuses them.
    if (options.command == Command::Help) return true;
    if (options.command == Command::Version) {
        if (arguments.size() == 1) return true;
        error = "unexpected argument '" + arguments[1] + "'";
        return false;
    }

    // An option given with an empty value reaches the library, which
    // refuses it with its own code; only a missing option is bad usage.
    bool have_request = false;
    bool have_timeout = false;
    bool have_address = false;
    bool have_key = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::string value;
        bool inline_value = false;
        // Help wins wherever an option name is expected, but in `--key --help` the second word has
        // already been consumed as the key.
        if (name == "--help" || name == "-h") {
            options.command = Command::Help;
            return true;
        }
        if (name.rfind("--", 0) != 0) {
            error = "unexpected argument '" + name + "'";
            return false;
        }
        // Splits at the first '=' only: `--key=a=b` gives the value a=b, and `--key=` gives an
        // empty value that still counts as given.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
            inline_value = true;
        }
        if (!takes(options.command, name)) {
            error = "'" + std::string(command_name(options.command)) + "' takes no option " + name;
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= arguments.size()) {
                error = name + " needs a value";
                return false;
            }
            // Taken whatever it looks like, so a value may begin with dashes, and `--request-file
            // -` works.
            value = arguments[++i];
        }
        if (name == "--library")
            options.library = value;
        else if (name == "--address") {
            options.address = value;
            have_address = true;
        } else if (name == "--key") {
            options.key = value;
            have_key = true;
        } else if (name == "--log-dir")
            options.log_dir = value;
        else if (name == "--timeout") {
            if (have_timeout) {
                error = "--timeout given twice";
                return false;
            }
            have_timeout = true;
            if (!parse_timeout(value, options.timeout_ms, error)) return false;
        } else {  // --request or --request-file
            if (have_request) {
                error = "give the request once: --request or --request-file";
                return false;
            }
            have_request = true;
            (name == "--request" ? options.request : options.request_file) = value;
        }
    }

    const bool transaction = options.command == Command::Ip || options.command == Command::Usb;
    // Only the first missing option is reported, in the order address, key, request.
    if (transaction) {
        if (options.command == Command::Ip && !have_address) {
            error = "'ip' needs --address";
            return false;
        }
        if (!have_key) {
            error = std::string("'") + command_name(options.command) + "' needs --key";
            return false;
        }
        if (!have_request) {
            error = std::string("'") + command_name(options.command) + "' needs --request or --request-file";
            return false;
        }
    }
    return true;
}

}  // namespace qor_host
