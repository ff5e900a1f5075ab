// The terminal address checks and the module's descriptor closing.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ip/ip_job.h"
#include "ip/qor_pos_ip_address.h"
#include "ip_job_probe.h"

namespace {

struct AddressCase {
    const char* text;
    bool ipv4;
    bool ipv6;
};

// Address check table: every text is matched in full, with no trimming,
// IPv6 only in its eight-group lower-case form.
const AddressCase ADDRESS_CASES[] = {
    {"192.168.1.10", true, false},
    {"0.0.0.0", true, false},
    {"255.255.255.255", true, false},
    {"127.0.0.1", true, false},
    {"010.001.000.099", true, false},  // leading zeros within three digits
    {"192.168.001.010", true, false},  // passes here; the system's conversion refuses it
    {"256.1.1.1", false, false},
    {"1.2.3", false, false},
    {"1.2.3.4.5", false, false},
    {"1..2.3", false, false},
    {"a.b.c.d", false, false},
    {"0000.1.1.1", false, false},
    {"1.2.3.256", false, false},
    {" 192.168.1.10", false, false},
    {"192.168.1.10 ", false, false},
    {"192.168.1.10\n", false, false},
    {"", false, false},
    {"terminal.local", false, false},
    {"localhost", false, false},
    {"fe80:0:0:0:0:0:0:1", false, true},
    {"fd12:3:45:6:7:8:9ab:cdef", false, true},
    {"0:0:0:0:0:0:0:1", false, true},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, true},
    {"FE80:0:0:0:0:0:0:1", false, false},  // upper case
    {"fe80::1", false, false},             // shorthand
    {"::1", false, false},
    {"1:2:3:4:5:6:7", false, false},            // seven groups
    {"1:2:3:4:5:6:7:8:9", false, false},        // nine groups
    {"0:0:0:0:0:ffff:1.2.3.4", false, false},   // dotted tail
    {"fe80:0:0:0:0:0:0:1%eth0", false, false},  // zone suffix
    {"[0:0:0:0:0:0:0:1]", false, false},        // brackets
    {"12345:0:0:0:0:0:0:1", false, false},      // five digits in a group
    {" fe80:0:0:0:0:0:0:1", false, false},
    {"\xd9\xa1.1.1.1", false, false},  // a non-ASCII digit is no digit
};

TEST(IpAddressCheck, EveryTextOfTheTableIsClassifiedAsExpected) {
    for (const auto& entry : ADDRESS_CASES) {
        SCOPED_TRACE(std::string("address \"") + entry.text + "\"");
        EXPECT_EQ(qor_pos_ip::is_ip_v4(entry.text), entry.ipv4);
        EXPECT_EQ(qor_pos_ip::is_ip_v6(entry.text), entry.ipv6);
        EXPECT_EQ(qor_pos_ip::is_ip_valid(entry.text), entry.ipv4 || entry.ipv6);
    }
}

TEST(IpAddressCheck, PatternsAreTheExactTexts) {
    EXPECT_EQ(qor_pos_ip::ipv4_pattern.size(), 67u);
    EXPECT_EQ(qor_pos_ip::ipv6_pattern.size(), 34u);
    EXPECT_EQ(qor_pos_ip::ipv4_pattern, "^(([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.){3}([01]?\\d\\d?|2[0-4]\\d|25[0-5])$");
    EXPECT_EQ(qor_pos_ip::ipv6_pattern, "([0-9a-f]{1,4}:){7}([0-9a-f]){1,4}");
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(IpCloseSocket, ClosesOnlyTheOpenDescriptorsAndResetsAllToMinusOne) {
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    qor_pos_ip::IpJobProbe::store_server_fd(listening);
    ASSERT_EQ(qor_pos_ip::IpJobProbe::accepted_fd(), -1);
    ASSERT_EQ(qor_pos_ip::IpJobProbe::client_fd(), -1);

    qor_pos_ip::close_socket();
    EXPECT_FALSE(is_open(listening));
    EXPECT_EQ(qor_pos_ip::IpJobProbe::accepted_fd(), -1);
    EXPECT_EQ(qor_pos_ip::IpJobProbe::server_fd(), -1);
    EXPECT_EQ(qor_pos_ip::IpJobProbe::client_fd(), -1);

    // All three open: all closed. A second call finds nothing to do.
    int fds[3];
    for (int& fd : fds) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
    }
    qor_pos_ip::IpJobProbe::store_descriptors(fds[0], fds[1], fds[2]);
    qor_pos_ip::close_socket();
    for (const int fd : fds) EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(qor_pos_ip::IpJobProbe::accepted_fd(), -1);
    EXPECT_EQ(qor_pos_ip::IpJobProbe::server_fd(), -1);
    EXPECT_EQ(qor_pos_ip::IpJobProbe::client_fd(), -1);

    // A descriptor number reused by something else after the first close must
    // not be closed again.
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    qor_pos_ip::close_socket();
    EXPECT_TRUE(is_open(other));
    close(other);
}

}  // namespace
