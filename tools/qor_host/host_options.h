#pragma once
// The command line of qor_host, parsed into what one run does.

#include <string>
#include <vector>

namespace qor_host {

enum class Command { Help, Version, State, Ports, Ip, Usb };

constexpr int kDefaultTimeoutMs = 30000;

struct HostOptions {
    Command command = Command::Help;
    std::string library;                 // --library: empty means searched
    std::string address;                 // ip: the terminal's address
    std::string key;                     // ip, usb: the shared key
    std::string request;                 // ip, usb: the request text, or
    std::string request_file;            //   the file holding it ("-": standard input)
    std::string log_dir;                 // ip, usb: empty means no log files
    int timeout_ms = kDefaultTimeoutMs;  // ip, usb
};

// Parses argv (without the program name). On bad usage returns false with a
// one-line reason in `error`.
bool parse_options(const std::vector<std::string>& arguments, HostOptions& options, std::string& error);

}  // namespace qor_host
