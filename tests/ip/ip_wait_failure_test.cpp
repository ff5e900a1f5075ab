// A wait whose reading thread cannot be started fails with -10003. That
// failure ends the transaction in flight, so that the next send is accepted:
// it is recorded while the wait still drives the transaction.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qor_pos_sdk.h"
#include "wide_text.h"

namespace {

using qor_test::wide;

constexpr std::uint16_t TERMINAL_PORT = 9002;

// A terminal port that takes connections into its backlog and never reads:
// the request fits in the socket's buffer, so the send writes it whole.
class BacklogOnlyTerminal {
public:
    BacklogOnlyTerminal() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(TERMINAL_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0;
    }
    ~BacklogOnlyTerminal() { ::close(fd); }
    BacklogOnlyTerminal(const BacklogOnlyTerminal&) = delete;
    BacklogOnlyTerminal& operator=(const BacklogOnlyTerminal&) = delete;
    bool bound = false;

private:
    int fd = -1;
};

// While it lives, no new thread stack (nor any large mapping) can be made.
class NoRoomForAThread {
public:
    NoRoomForAThread() {
        ::getrlimit(RLIMIT_AS, &saved);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
        ::setrlimit(RLIMIT_AS, &tight);
    }
    ~NoRoomForAThread() { ::setrlimit(RLIMIT_AS, &saved); }
    NoRoomForAThread(const NoRoomForAThread&) = delete;
    NoRoomForAThread& operator=(const NoRoomForAThread&) = delete;

private:
    rlimit saved{};
};

// Once the wait failed, the request is no longer in flight (outcome 5) and
// the next send is not refused with -10005.
TEST(WaitFailure, AWaitWhoseThreadCannotStartEndsTheTransaction) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own mappings do not fit under an address-space limit";
#endif
    BacklogOnlyTerminal terminal;
    ASSERT_TRUE(terminal.bound);
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"wait-failure-key"), 0);
    ASSERT_EQ(QOR_SendDataByIp(L"{\"type\":\"sale\"}", 5000), 0);
    ASSERT_EQ(QOR_GetErrorCode(), 0);
    int code = 0;
    {
        NoRoomForAThread tight;
        const wchar_t* reply = QOR_WaitForResponse();
        code = QOR_GetErrorCode();
        EXPECT_EQ(reply[0], L'\0');
    }
    EXPECT_EQ(code, QOR_ALLOCATION_ERROR);
    EXPECT_NE(QOR_GetLastOutcome(), QOR_OUTCOME_IN_FLIGHT);
    EXPECT_EQ(QOR_SendDataByIp(L"{\"type\":\"sale\"}", 100), 0) << QOR_GetErrorCode();
    QOR_CancelWaitingPosTerminal();
    QOR_ReleaseIpConnection();
}

}  // namespace
