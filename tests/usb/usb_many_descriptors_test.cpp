// A host that holds more descriptors than an fd_set can name: its USB sales
// run as any other's. An executable of its own, so the descriptors it holds
// disturb no other test.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "usb_exports_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::UsbExportsTest;

// Holds `count` open descriptors for its lifetime, raising the soft limit
// on open files first where it is too low for them.
class HeldDescriptors {
public:
    explicit HeldDescriptors(std::size_t count) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < count + 64 && limit.rlim_max >= count + 64) {
            limit.rlim_cur = count + 64;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds.push_back(fd);
        }
    }
    ~HeldDescriptors() {
        for (const int fd : fds) close(fd);
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

    std::size_t size() const { return fds.size(); }

private:
    std::vector<int> fds;
};

// Descriptors are handed out lowest first, so with these held every one the
// library opens for the port lies above FD_SETSIZE.
constexpr std::size_t kHeld = 1100;

TEST_F(UsbExportsTest, SalesCompleteWhileTheHostHoldsMoreThanAnFdSetOfDescriptors) {
    HeldDescriptors held(kHeld);
    ASSERT_EQ(held.size(), kHeld);
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(next, FD_SETSIZE);
    close(next);

    // Stale bytes for the drain, then a reply in chunks over several read
    // windows: every wait on the line (drain, first byte, each window) runs.
    const std::string body = R"({"result":"approved","amount":"12.50"})";
    const std::string reply = qor_test::sign(body, kKey);
    terminal->send("TTM:CONNECTED\r\n");
    answer_with({reply.substr(0, 20), reply.substr(20, 20), reply.substr(40)}, 100ms, 200ms);
    EXPECT_EQ(transact("sale", 3000), qor_test::wide(body));
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    terminal->join();

    // A sale that times out ends in the same way as with few descriptors.
    terminal->play([](usb_test::TerminalStandIn& t) { t.receive(5000ms); });
    EXPECT_EQ(transact("second sale", 400), L"");
    EXPECT_EQ(QOR_GetErrorCode(), 0);
    EXPECT_TRUE(logged("Operation timeout!"));
    terminal->join();

    answer_with({"OK\r\n"});
    EXPECT_EQ(transact("third sale", 3000), L"OK");
}

}  // namespace
