#pragma once
// Blocking socket calls with an upper bound on how long they may block.

#include <chrono>
#include <cstddef>

#include <sys/types.h>

#include "ip/socket_address.h"

namespace qor_pos_ip {

// Connects fd to the address, waiting at most `bound`. Returns 0, or -1 when
// the connection was refused, failed, did not complete in time, or wake_fd
// became readable first (the caller's cancel). fd is left blocking.
int connect_within(int fd, const SocketAddress& address, std::chrono::milliseconds bound, int wake_fd);

// Writes all `length` bytes, however many sends that takes, within `bound`
// in all. False when a send failed or the bound passed first. No SIGPIPE is
// raised for a connection the peer has closed.
bool send_all_within(int fd, const char* data, std::size_t length, std::chrono::milliseconds bound);

// Makes the next close of fd reset the connection, dropping whatever is
// still queued for the peer instead of sending it on.
void discard_unsent_on_close(int fd);

}  // namespace qor_pos_ip
