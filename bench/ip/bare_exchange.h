#pragma once
// The floor of one IP transaction: the same exchange with bare sockets and
// nothing else. The host connects to the terminal's port 9002, writes the
// signed frame and closes; the terminal connects back to port 9005 (where
// this side already listens), writes its reply and closes.

#include <string>

namespace qor_bench {

class BareExchange {
public:
    // Throws std::runtime_error when port 9005 cannot be had.
    explicit BareExchange(std::string frame);
    ~BareExchange();
    BareExchange(const BareExchange&) = delete;
    BareExchange& operator=(const BareExchange&) = delete;

    // One exchange; the number of reply bytes read, or -1 on a failure.
    long run_once();

private:
    const std::string frame;
    int listen_fd = -1;
};

}  // namespace qor_bench
