#include "simulator_options.h"

#include <cerrno>
#include <cstdlib>

namespace qor_sim {

namespace {

struct ModeName {
    Mode mode;
    const char* name;
};

constexpr ModeName MODE_NAMES[] = {
    {Mode::normal, "normal"},
    {Mode::wrong_signature, "wrong-signature"},
    {Mode::chunked, "chunked"},
    {Mode::ok, "ok"},
    {Mode::ttm_connected, "ttm-connected"},
    {Mode::xml, "xml"},
    {Mode::close_without_data, "close-without-data"},
    {Mode::silent, "silent"},
    {Mode::never, "never"},
};

bool parse_count(const std::string& text, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < 0 || parsed > 86400000L) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

const char* mode_name(Mode mode) {
    for (const auto& entry : MODE_NAMES) {
        if (entry.mode == mode) return entry.name;
    }
    return "?";
}

bool parse_mode(const std::string& text, Mode& mode) {
    for (const auto& entry : MODE_NAMES) {
        if (text == entry.name) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

bool parse_arguments(const std::vector<std::string>& arguments, Options& options, bool& help,
                     std::string& error) {
    help = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            help = true;
            return true;
        }
        if (option == "--once") {
            options.once = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unknown argument: " + option;
            return false;
        }
        const std::string& value = arguments[++i];
        if (option == "--listen") {
            options.listen_address = value;
        } else if (option == "--key") {
            options.key = value;
        } else if (option == "--mode") {
            if (!parse_mode(value, options.mode)) {
                error = "unknown mode: " + value;
                return false;
            }
        } else if (option == "--delay-ms") {
            if (!parse_count(value, options.delay_ms)) {
                error = "--delay-ms needs a number of milliseconds, not " + value;
                return false;
            }
        } else if (option == "--chunk-gap-ms") {
            if (!parse_count(value, options.chunk_gap_ms)) {
                error = "--chunk-gap-ms needs a number of milliseconds, not " + value;
                return false;
            }
        } else {
            error = "unknown option: " + option;
            return false;
        }
    }
    return true;
}

std::string usage_text(const std::string& program) {
    std::string text = "usage: " + program +
                       " [--listen ADDRESS] [--key KEY] [--mode MODE] [--delay-ms N]"
                       " [--chunk-gap-ms N] [--once]\n"
                       "\n"
                       "Plays a payment terminal on TCP/IP: listens on port 9002, reads each signed\n"
                       "request until the sender closes the connection, checks its signature with\n"
                       "the key, and answers by connecting to the sender's port 9005.\n"
                       "\n"
                       "  --listen ADDRESS    IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
                       "  --key KEY           shared key for signatures (default demo-key)\n"
                       "  --mode MODE         how to answer (default normal):\n"
                       "      normal              signed JSON reply echoing the request\n"
                       "      wrong-signature     the same reply with a hash that does not match\n"
                       "      chunked             a long signed reply written in pieces with gaps\n"
                       "      ok                  the status reply \"OK\"\n"
                       "      ttm-connected       the status reply \"TTM:CONNECTED\"\n"
                       "      xml                 an XML text\n"
                       "      close-without-data  connect to port 9005 and close without data\n"
                       "      silent              connect to port 9005 and send nothing\n"
                       "      never               never answer\n"
                       "  --delay-ms N        wait N ms before each answer (default 0)\n"
                       "  --chunk-gap-ms N    gap between the pieces of a chunked reply (default 150)\n"
                       "  --once              exit after answering one request\n"
                       "  --help              show this text\n"
                       "\n"
                       "Prints \"listening on ADDRESS:9002\" on standard output once ready; logs what it\n"
                       "receives and sends on standard error.\n";
    return text;
}

}  // namespace qor_sim
