#pragma once
// Whether something listens on a TCP port, without connecting to it.

namespace tools_test {

// True once something listens on TCP port `port` in this network namespace
// (read from /proc/net/tcp and tcp6, so the check connects to nothing).
bool is_listening(int port);

}  // namespace tools_test
