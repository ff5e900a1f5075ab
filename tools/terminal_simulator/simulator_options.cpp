#include "simulator_options.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "listen_addresses.h"

namespace qor_sim {

namespace {

// One row of the table that is searched in both directions: by name in parse_mode and by value in
// mode_name.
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
    {Mode::late, "late"},
    {Mode::pause, "pause"},
    {Mode::keep_open, "keep-open"},
    {Mode::twice, "twice"},
};

// Reads a decimal count into an int and leaves value untouched on failure. The caller's default
// therefore survives bad text such as "12x" or an empty word.
bool parse_count(const std::string& text, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old error left there
    // would make a good number look bad.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // *end is the first character not used: "250" ends at the terminator and passes, "250ms" stops
    // at 'm' and fails. The upper bound is one day in milliseconds (24 * 60 * 60 * 1000), which
    // also keeps the cast to int below from losing anything.
    if (errno != 0 || *end != '\0' || parsed < 0 || parsed > 86400000L) return false;
    value = static_cast<int>(parsed);
    return true;
}

// Works like parse_count, but for amounts: there is no cap other than the range of long long, and
// a word that starts with a sign is refused before strtoll could accept it.
bool parse_limit(const std::string& text, long long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // A number too large for long long sets errno to ERANGE and is refused here instead of being
    // clamped to the largest value.
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

// "a,b,c": every name a mode, no empty one.
bool parse_mode_list(const std::string& text, std::vector<Mode>& modes) {
    modes.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        Mode mode;
        if (!parse_mode(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), mode))
            return false;
        modes.push_back(mode);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

struct Duration {
    const char* option;
    int Options::*field;
};

// The options that take a number of milliseconds (or of tries).
constexpr Duration DURATIONS[] = {
    {"--delay-ms", &Options::delay_ms},         {"--chunk-gap-ms", &Options::chunk_gap_ms},
    {"--late-ms", &Options::late_ms},           {"--connect-retries", &Options::connect_retries},
    {"--retry-gap-ms", &Options::retry_gap_ms}, {"--pause-ms", &Options::pause_ms},
    {"--keep-open-ms", &Options::keep_open_ms},
};

bool takes_value(const std::string& option) {
    for (const char* name : {"--listen", "--key", "--mode", "--delay-ms", "--chunk-gap-ms", "--decline-above",
                             "--quiet-ms", "--modem-shim", "--late-ms", "--connect-retries", "--retry-gap-ms",
                             "--pause-ms", "--keep-open-ms", "--record"}) {
        if (option == name) return true;
    }
    return false;
}

}  // namespace

bool mode_works_on_serial_line(Mode mode) {
    return mode != Mode::close_without_data && mode != Mode::silent && mode != Mode::keep_open;
}

std::vector<Mode> modes_in_turn(const Options& options) {
    return options.mode_cycle.empty() ? std::vector<Mode>{options.mode} : options.mode_cycle;
}

std::string mode_names(const Options& options) {
    std::string names;
    for (const Mode mode : modes_in_turn(options)) names += (names.empty() ? "" : ",") + std::string(mode_name(mode));
    return names;
}

Mode mode_for(const Options& options, std::size_t number) {
    if (options.mode_cycle.empty()) return options.mode;
    return options.mode_cycle[(number == 0 ? 0 : number - 1) % options.mode_cycle.size()];
}

// The result points to a string literal, so it stays valid for the whole run and the caller must
// not free it.
const char* mode_name(Mode mode) {
    for (const auto& entry : MODE_NAMES) {
        if (entry.mode == mode) return entry.name;
    }
    return "?";
}

// The match is exact and case-sensitive: "xml" is found, "XML" is not. On failure mode keeps its
// old value.
bool parse_mode(const std::string& text, Mode& mode) {
    for (const auto& entry : MODE_NAMES) {
        if (text == entry.name) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

bool parse_arguments(const std::vector<std::string>& arguments, Options& options, bool& help, std::string& error) {
    help = false;
    bool listen_given = false;
    std::string ip_only_given;  // the last option given that only IP mode uses
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            help = true;
            return true;
        }
        if (option == "--version") {
            options.version = true;
            return true;
        }
        if (option == "--once") {
            options.once = true;
            continue;
        }
        if (option == "--usb") {
            options.usb = true;
            continue;
        }
        if (option == "--") {
            options.host_command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            break;
        }
        if (!takes_value(option)) {
            error = option.rfind("--", 0) == 0 ? "unknown option: " + option : "unknown argument: " + option;
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = option + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        if (option == "--connect-retries" || option == "--retry-gap-ms" || option == "--keep-open-ms")
            ip_only_given = option;
        if (option == "--listen") {
            options.listen_address = value;
            listen_given = true;
            if (library_form(value).empty()) {
                error = "--listen needs an IPv4 or IPv6 address (no host name), not '" + value + "'";
                return false;
            }
        } else if (option == "--key") {
            options.key = value;
        } else if (option == "--mode") {
            if (!parse_mode_list(value, options.mode_cycle)) {
                error = "unknown mode: " + value;
                return false;
            }
            options.mode = options.mode_cycle.front();
            if (options.mode_cycle.size() == 1) options.mode_cycle.clear();
        } else if (option == "--record") {
            if (value.empty()) {
                error = "--record needs a file name";
                return false;
            }
            options.record_path = value;
        } else if (option == "--decline-above") {
            if (!parse_limit(value, options.decline_above)) {
                error = "--decline-above needs a whole non-negative amount, not " + value;
                return false;
            }
        } else if (option == "--quiet-ms") {
            if (!parse_count(value, options.quiet_ms) || options.quiet_ms < 10 || options.quiet_ms > 10000) {
                error = "--quiet-ms needs a number of milliseconds from 10 to 10000, not " + value;
                return false;
            }
        } else if (option == "--modem-shim") {
            options.modem_shim = value;
        } else {
            for (const Duration& duration : DURATIONS) {
                if (option != duration.option) continue;
                if (!parse_count(value, options.*duration.field)) {
                    error = option +
                            (duration.field == &Options::connect_retries ? " needs a number of tries, not "
                                                                         : " needs a number of milliseconds, not ") +
                            value;
                    return false;
                }
            }
        }
    }
    if (options.usb && options.host_command.empty()) {
        error = "--usb needs a host command after --";
        return false;
    }
    if (!options.usb && !options.host_command.empty()) {
        error = "a host command after -- needs --usb";
        return false;
    }
    // Options of the other mode would be ignored without a word.
    if (options.usb && listen_given) {
        error = "--listen is for IP mode: the USB mode plays the terminal on a serial line";
        return false;
    }
    if (options.usb && !ip_only_given.empty()) {
        error = ip_only_given + " is for IP mode: there is no reply connection on a serial line";
        return false;
    }
    if (options.usb && options.once) {
        error = "--once is for IP mode: the USB mode ends with its host command";
        return false;
    }
    if (options.usb) {
        for (const Mode mode : modes_in_turn(options)) {
            if (mode_works_on_serial_line(mode)) continue;
            error = std::string("mode ") + mode_name(mode) + " needs a reply connection: IP mode only";
            return false;
        }
    }
    return true;
}

std::string usage_text(const std::string& program) {
    return "usage: " + program +
           " [--listen ADDRESS] [--key KEY] [--mode MODE[,MODE...]] [--delay-ms N]\n"
           "           [--chunk-gap-ms N] [--late-ms N] [--connect-retries N] [--retry-gap-ms N]\n"
           "           [--pause-ms N] [--keep-open-ms N] [--decline-above N] [--record FILE] [--once]\n"
           "       " +
           program +
           " --usb [--key KEY] [--mode MODE[,MODE...]] [--delay-ms N] [--chunk-gap-ms N]\n"
           "           [--late-ms N] [--pause-ms N] [--decline-above N] [--record FILE]\n"
           "           [--quiet-ms N] [--modem-shim PATH] -- HOST-COMMAND [ARG...]\n"
           "\n"
           "Plays a payment terminal for a till that uses libQOR_POS_SDK_CORE.\n"
           "\n"
           "IP mode (the default): listens on port 9002, reads each signed request until\n"
           "the sender closes the connection, checks its signature with the key, and\n"
           "answers by connecting to the sender's port 9005.\n"
           "\n"
           "USB mode (--usb, needs root): plays the terminal on a pseudo-terminal and runs\n"
           "HOST-COMMAND in a private mount namespace where /dev/ttyUSB0 is that\n"
           "pseudo-terminal and is listed as a supported USB serial adapter (067b:2303).\n"
           "A request ends when the line has been quiet for --quiet-ms. The modem-line\n"
           "shim is preloaded into HOST-COMMAND (LD_PRELOAD) so that the library can raise\n"
           "RTS on the pseudo-terminal. Exits with HOST-COMMAND's exit status (128 + N\n"
           "when signal N ended it), 125 when the terminal cannot be set up (not root, no\n"
           "namespace, no shim), 126 when HOST-COMMAND cannot run, 127 when it is not found.\n"
           "\n"
           "  --listen ADDRESS    IPv4 or IPv6 address to listen on (default 127.0.0.1); the\n"
           "                      short IPv6 forms (::1) are accepted here, but the library\n"
           "                      takes IPv6 only as eight groups (0:0:0:0:0:0:0:1)\n"
           "  --key KEY           shared key for signatures (default demo-key)\n"
           "  --mode MODE         how to answer (default normal); several modes separated by\n"
           "                      commas answer the requests in turn (late,normal: the 1st,\n"
           "                      3rd, ... late, the others at once):\n"
           "      normal              signed JSON reply (see Replies)\n"
           "      wrong-signature     the same reply with a hash that does not match\n"
           "      chunked             a long signed reply written in pieces with gaps\n"
           "      ok                  the status reply \"OK\"\n"
           "      ttm-connected       the status reply \"TTM:CONNECTED\"\n"
           "      xml                 an XML text\n"
           "      close-without-data  connect to port 9005 and close without data (IP only)\n"
           "      silent              connect to port 9005 and send nothing (IP only)\n"
           "      never               never answer\n"
           "      late                the normal reply --late-ms after the request, past the\n"
           "                          till's time-out; a refused reply connection is tried\n"
           "                          again (IP); meanwhile further requests are served\n"
           "      pause               the normal reply in two halves --pause-ms apart\n"
           "      keep-open           the normal reply, then the connection kept open until the\n"
           "                          till closes it or --keep-open-ms passes (IP only)\n"
           "      twice               the normal reply, and the same reply again --late-ms\n"
           "                          later (on IP on a new connection, tried as a late one)\n"
           "  --delay-ms N        wait N ms before each answer (default 0)\n"
           "  --chunk-gap-ms N    gap between the pieces of a chunked reply (default 150;\n"
           "                      on USB, gaps of 300 ms or more split the reply)\n"
           "  --late-ms N         late mode: from the request to the reply; twice mode:\n"
           "                      between the two replies (default 2000)\n"
           "  --connect-retries N late and twice modes: tries of a refused reply port after\n"
           "                      the first (default 20)\n"
           "  --retry-gap-ms N    late and twice modes: between two tries (default 250)\n"
           "  --pause-ms N        pause mode: between the halves (default 3500)\n"
           "  --keep-open-ms N    keep-open mode: longest hold after the reply (default 5000)\n"
           "  --record FILE       append one JSON line per request to FILE: what was done\n"
           "                      with it and when (see the simulator's documentation)\n"
           "  --decline-above N   decline payments whose amount is above N (default 100000)\n"
           "  --once              IP mode: exit after answering one request\n"
           "  --usb               USB mode; HOST-COMMAND follows \"--\"\n"
           "  --quiet-ms N        USB mode: quiet time that ends a request (default 150)\n"
           "  --modem-shim PATH   USB mode: the shim to preload (default: " +
           std::string(MODEM_SHIM_FILE) +
           " next to\n"
           "                      this program)\n"
           "  --help              show this text\n"
           "  --version           print the version\n"
           "\n"
           "Replies (modes normal, wrong-signature, chunked, late, pause, keep-open and\n"
           "twice) are a JSON object signed as \"@\" + MD5(body + key) in 32 upper-case hex\n"
           "digits + body:\n"
           "  {\"status\":S,\"signature\":\"valid\"|\"invalid\"[,\"amount\":A][,\"reference\":F],\"request\":R}\n"
           "  S  \"REJECTED\" when the request's signature does not match the key; else\n"
           "     \"DECLINED\" when the request is a JSON object whose \"amount\" member is a\n"
           "     number above --decline-above; else \"APPROVED\"\n"
           "  A  that amount, as written in the request (only when there is one)\n"
           "  F  the request's top-level \"reference\" string, as written (only when there is one)\n"
           "  R  the request (without its signature) as a JSON string\n"
           "The chunked mode adds a \"padding\" member to make the reply about 8000 bytes.\n"
           "\n"
           "IP mode prints \"listening on ADDRESS:9002\" on standard output once ready, with\n"
           "ADDRESS in the form to give the library: IPv6 as eight groups in brackets\n"
           "(--listen ::1 prints [0:0:0:0:0:0:0:1]:9002); a wildcard address (0.0.0.0, ::)\n"
           "adds a line \"reachable as ADDRESS\" for each address of this machine. Both\n"
           "modes log what they receive and send on standard error.\n"
           "\n"
           "Examples:\n"
           "  " +
           program +
           " --key demo-key\n"
           "      then: qor_host ip --address 127.0.0.1 --key demo-key --request '{\"amount\":1250}'\n"
           "  " +
           program +
           " --mode chunked --delay-ms 500 --listen 0:0:0:0:0:0:0:1\n"
           "  " +
           program +
           " --usb --key demo-key -- qor_host usb --key demo-key --request '{\"amount\":1250}'\n"
           "  " +
           program + " --usb --decline-above 5000 -- qor_host usb --key demo-key --request '{\"amount\":9900}'\n";
}

}  // namespace qor_sim
