#pragma once
// The IP module: the terminal address checks and the module's three socket
// descriptors, one copy per process.

#include <atomic>
#include <string>

#include "ip/socket_io.h"

namespace qor_pos_ip {

// Whole-text ECMAScript patterns: four dotted decimal fields of 0..255 (one
// to three digits, leading zeros allowed), and eight groups of one to four
// lower-case hex digits (no "::" shorthand).
extern const std::string ipv4_pattern;
extern const std::string ipv6_pattern;

bool is_ip_v4(const std::string& address);
bool is_ip_v6(const std::string& address);
// is_ip_v4, and only if that fails, is_ip_v6.
bool is_ip_valid(const std::string& address);

// -1 means not open. accepted_fd and server_fd belong to the running reply
// wait, client_fd to the running send.
extern std::atomic<SocketHandle> accepted_fd;
extern std::atomic<SocketHandle> server_fd;
extern std::atomic<SocketHandle> client_fd;

// Closes the open descriptors in the order accepted_fd, server_fd, client_fd
// and sets each to -1. Descriptors that a running wait or send still uses are
// left to it: it closes them itself when it ends, so nobody else's call can
// pull a descriptor from under a blocked poll, accept or send.
void close_socket();

}  // namespace qor_pos_ip
