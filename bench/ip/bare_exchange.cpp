/*
 * Sends a stored frame and counts the reply bytes over plain blocking sockets, with one listener
 * kept open from constructor to destructor so that a reply connection can queue before run_once
 * reaches accept4.
 */
#include "ip/bare_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "ip/loopback.h"

namespace qor_bench {

BareExchange::BareExchange(std::string frame_bytes) : frame(std::move(frame_bytes)) {
    listen_fd = listen_on_loopback(REPLY_PORT, 1);
    if (listen_fd < 0) throw std::runtime_error("the bare exchange cannot listen on 127.0.0.1:9005");
}

BareExchange::~BareExchange() { ::close(listen_fd); }

long BareExchange::run_once() {
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out < 0) return -1;
    const sockaddr_in terminal = loopback(TERMINAL_PORT);
    const bool sent = ::connect(out, reinterpret_cast<const sockaddr*>(&terminal), sizeof terminal) == 0 &&
                      ::write(out, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    ::close(out);
    // The close above runs on both paths and, after a full write, gives the end of file that
    // InstantTerminal's read_request waits for.
    if (!sent) return -1;

    const int in = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return -1;
    char buffer[3072];
    long total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // End of file and a read error both end the count, so a connection closed without data
        // gives 0, not -1.
        if (n <= 0) break;
        total += n;
    }
    ::close(in);
    return total;
}

}  // namespace qor_bench
