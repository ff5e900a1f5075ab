#pragma once
// Blocking socket calls with an upper bound on how long they may block.

#include <chrono>
#include <cstddef>

#include <sys/types.h>

#include "ip/socket_address.h"

namespace qor_pos_ip {

// Connects fd to the address, waiting at most `bound`. Returns 0, or -1 when
// the connection was refused, failed or did not complete in time. fd is left
// blocking.
int connect_within(int fd, const SocketAddress& address, std::chrono::milliseconds bound);

// One send of the bytes, blocking at most `bound` (then -1). No SIGPIPE is
// raised for a connection the peer has closed: that send fails with -1.
ssize_t send_within(int fd, const char* data, std::size_t length, std::chrono::milliseconds bound);

}  // namespace qor_pos_ip
