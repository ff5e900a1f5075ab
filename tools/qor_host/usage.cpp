/*
 * Holds the whole help text as one constant, with no code that runs. The text restates behaviour
 * that lives elsewhere: the commands, the defaults, the cancelling and the exit statuses. Nothing
 * ties the two together at build time, so a change to run_transaction's results or messages needs
 * the matching edit here. The include matters too: a const pointer at namespace scope is private
 * to its source file unless an extern declaration comes first, and without the one in the header
 * other files could not link to it.
 */
#include "usage.h"

namespace qor_host {

// A raw string literal, so quotes, backslashes and line ends stand for themselves: the backslash
// ending a line in the examples is printed and does not join the two lines. The text must not
// contain a closing parenthesis directly followed by a double quote, which would end the literal
// early. It starts on the opening line, so no blank line comes first, and its last character is a
// line end. The cancel statuses are sums: 128 + 2 for SIGINT gives 130, 128 + 15 for SIGTERM gives
// 143.
const char* const kUsage = R"(qor_host: runs one card transaction on a payment terminal through
libQOR_POS_SDK_CORE, loaded the way a till program loads it.

Usage:
  qor_host ip    --address ADDR --key KEY (--request TEXT | --request-file FILE)
                 [--timeout MS] [--log-dir DIR] [--library PATH]
  qor_host usb   --key KEY (--request TEXT | --request-file FILE)
                 [--timeout MS] [--log-dir DIR] [--library PATH]
  qor_host state [--library PATH]
  qor_host ports
  qor_host --help | --version

Commands:
  ip      send the request to the terminal at ADDR (IPv4, or IPv6 as eight
          groups: 0:0:0:0:0:0:0:1, not ::1, which the library refuses) on its
          TCP port 9002; the reply arrives on this machine's port 9005
  usb     send the request through the first supported USB serial adapter
  state   load the library and print its path, version, error code and
          message
  ports   list the serial ports: device, hardware id, description, and
          whether it is a supported adapter

Options:
  --address ADDR       the terminal's IP address
  --key KEY            the key shared with the terminal, which signs requests
  --request TEXT       the request, e.g. a JSON object
  --request-file FILE  read the request from FILE ("-": standard input)
  --timeout MS         how long to wait for the reply, in milliseconds, from
                       the moment the wait starts (default 30000)
  --log-dir DIR        write the library's log lines into hourly files in DIR
  --library PATH       the library file to load; otherwise the file named by
                       QOR_POS_SDK_LIBRARY, one next to this program or in the
                       library directory beside it, or libQOR_POS_SDK_CORE.so.1
                       through the dynamic loader (which, for the qor_host of a
                       build directory only, looks in that build directory)
  Options take their value as the next argument or after "=".

Texts go byte for byte: each byte of an argument becomes the character of the
same value (0xE9 gives U+00E9), so the terminal receives exactly the bytes
given here, and the reply's bytes are written to standard output unchanged.

On a failure, standard error shows the library's error code and message, then
what the library logged as its cause (the system's reason, for instance
"connect(): Connection refused"), the device, port or address concerned, and
what to try. Without --log-dir the library's log goes to a private temporary
directory for this, removed at the end.

The reply goes to standard output. While waiting, Ctrl-C cancels the wait
(a second Ctrl-C ends the program at once); on a terminal, standard error
shows the seconds left.

Exit status:
  0    the reply was printed
  1    the transport or the terminal failed (error 1 to 9 on standard error)
  2    bad usage
  3    no reply within the time-out
  4    the library could not be loaded
  5    the library refused a call (its own negative error codes)
  130  cancelled by Ctrl-C (128 + the signal's number; 143 for SIGTERM)

Examples:
  qor_host ip --address 192.168.1.50 --key 0123456789 \
      --request '{"type":"sale","amount":1250,"currency":"EUR"}'
  qor_host ip --address 127.0.0.1 --key demo-key --request-file sale.json \
      --timeout 60000 --log-dir /var/log/till
  echo '{"type":"refund","amount":500}' | qor_host usb --key 0123456789 --request-file -
  qor_host state --library build/libQOR_POS_SDK_CORE.so.1
  qor_host ports
)";

}  // namespace qor_host
