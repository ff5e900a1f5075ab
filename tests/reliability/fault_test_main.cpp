// main() of the fault tests. It enters a private mount namespace while the
// process has a single thread (tiny file systems for the log faults). Run as
// "<test> --hold-port N" it is instead the other process that holds TCP
// port N on every local address until it is ended.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "private_mounts.h"

namespace {

int listen_on(int family, int port) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Earlier tests leave connections of the port in TIME_WAIT; a listener
    // holds the port all the same.
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else {
        const int only_v6 = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0) return -1;
    return fd;
}

int hold_port(int port) {
    if (listen_on(AF_INET, port) < 0 || listen_on(AF_INET6, port) < 0) {
        std::perror("hold-port");
        return 1;
    }
    std::printf("holding port %d\n", port);
    std::fflush(stdout);
    for (;;) pause();  // until the test ends this process
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hold-port") == 0) return hold_port(std::atoi(argv[2]));
    reliability::enter_private_mount_namespace();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
