#pragma once
// What the terminal simulator does, as chosen on its command line.

#include <cstdint>
#include <string>
#include <vector>

namespace qor_sim {

enum class Mode {
    normal,              // a signed JSON reply that echoes the request
    wrong_signature,     // the same reply with a hash that does not match
    chunked,             // a long signed reply written in pieces with gaps
    ok,                  // the status reply "OK"
    ttm_connected,       // the status reply "TTM:CONNECTED"
    xml,                 // an XML text, which passes unchecked
    close_without_data,  // connect to the reply port and close at once
    silent,              // connect and stay silent until the library closes
    never,               // never answer
    late,                // the normal reply after --late-ms, trying the reply port again until taken
    pause,               // the normal reply in two halves, --pause-ms apart
    keep_open,           // the normal reply, then the reply connection held open
    twice,               // the normal reply, and the same again --late-ms later
};

struct Options {
    std::string listen_address = "127.0.0.1";
    std::string key = "demo-key";
    Mode mode = Mode::normal;
    std::vector<Mode> mode_cycle;  // --mode a,b,...: the n-th request is answered with the
                                   // (n-1) modulo size-th; empty: every one with `mode`
    int delay_ms = 0;              // before each answer
    bool once = false;             // exit after answering one request
    bool version = false;          // --version: print the version and exit
    int chunk_gap_ms = 150;        // between the pieces of a chunked reply
    std::size_t chunk_size = 1000;
    std::size_t long_reply_size = 8000;   // at least this many bytes in a chunked reply
    int silent_limit_ms = 60000;          // a silent connection is closed after this at the latest
    int reply_connect_window_ms = 10000;  // keep trying the reply port this long (a library
                                          // that is not listening refuses)
    int late_ms = 2000;                   // late mode: from the request to the first try of the reply port
    int connect_retries = 20;             // late mode: further tries after a refused one
    int retry_gap_ms = 250;               // late mode: between two tries
    int pause_ms = 3500;                  // pause mode: between the two halves
    int keep_open_ms = 5000;              // keep-open mode: how long the connection stays open after the
                                          // reply, unless the till closes it first
    std::string record_path;              // --record: one JSON line per request; empty: no record

    std::uint16_t request_port = 9002;
    std::uint16_t reply_port = 9005;

    // A request whose "amount" is above this is declined (see amount_rule.h).
    long long decline_above = 100000;

    // USB mode: the terminal on a pseudo-terminal listed as /dev/ttyUSB0, and
    // the host command run beside it in a private mount namespace.
    bool usb = false;
    std::vector<std::string> host_command;  // the words after "--"
    int quiet_ms = 150;                     // a request on the serial line ends when it is quiet this long
    std::string modem_shim;                 // preloaded into the host command; empty: next to the program
};

// The modem-line shim's file name; the USB mode looks for it next to the program.
constexpr char MODEM_SHIM_FILE[] = "libqor_modem_lines_shim.so";

// Whether the mode can be played on the serial line (there is no reply
// connection to open, close or keep silent there).
bool mode_works_on_serial_line(Mode mode);

const char* mode_name(Mode mode);
bool parse_mode(const std::string& text, Mode& mode);

// The modes the requests are answered with, in turn.
std::vector<Mode> modes_in_turn(const Options& options);
// Their names as --mode takes them ("late,normal").
std::string mode_names(const Options& options);
// The mode that answers the request with this number (1 for the first).
Mode mode_for(const Options& options, std::size_t number);

// Parses the arguments after the program name. Returns false with a message
// for the user in `error`; sets `help` when --help was asked for.
bool parse_arguments(const std::vector<std::string>& arguments, Options& options, bool& help, std::string& error);

std::string usage_text(const std::string& program);

}  // namespace qor_sim
