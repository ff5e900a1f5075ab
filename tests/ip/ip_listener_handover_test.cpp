// The reply listener between a send and the wait that takes it, at job
// level: a listener no wait took must never lose its handle, or port 9005
// stays held and every later send fails to bind.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "ip/ip_job.h"
#include "ip/ip_late_replies.h"
#include "ip/socket_io.h"
#include "ip_job_probe.h"

namespace {

using qor_pos_ip::NO_SOCKET;
using qor_pos_ip::SocketHandle;

constexpr std::uint16_t REPLY_PORT = 9005;

SocketHandle listen_on_reply_port() {
    SocketHandle listening = NO_SOCKET;
    qor_pos_ip::ListenStep step = qor_pos_ip::ListenStep::socket;
    if (qor_pos_ip::open_listening_socket(qor_pos_ip::IpFamily::v4, REPLY_PORT, listening, step) != 0) return NO_SOCKET;
    return listening;
}

// The port is free when a listener can be opened on it again.
bool reply_port_is_free() {
    const SocketHandle probe = listen_on_reply_port();
    if (probe == NO_SOCKET) return false;
    qor_pos_ip::close_socket_handle(probe);
    return true;
}

class ListenerHandover : public ::testing::Test {
protected:
    void TearDown() override { qor_pos_ip::IpJobProbe::clear_wait(); }
};

// A wait whose thread has finished, its handle discarded by a second waiter
// before its own host thread woke, used to stay the current wait; the next
// send then left the pending listener open, and lost it.
TEST_F(ListenerHandover, AWaitWhoseFinishedThreadWasDiscardedNoLongerHoldsTheListener) {
    qor_pos_ip::IpJobProbe::fake_finished_wait();
    const SocketHandle pending = listen_on_reply_port();
    ASSERT_NE(pending, NO_SOCKET);
    qor_pos_ip::IpJobProbe::store_server_fd(pending);

    qor_pos_ip::ip_job().reap();  // what a second waiter does first
    qor_pos_ip::LateConnections queued;
    qor_pos_ip::ip_job().close_pending_listener(queued);  // what the next send does first

    EXPECT_EQ(qor_pos_ip::IpJobProbe::server_fd(), NO_SOCKET);
    EXPECT_TRUE(reply_port_is_free()) << "the pending listener was left open";
}

// A listener still stored when a send stores its own (or none, after a
// failed bind) is closed, not overwritten.
TEST_F(ListenerHandover, ReplacingTheListenerClosesOneStillStored) {
    const SocketHandle stored = listen_on_reply_port();
    ASSERT_NE(stored, NO_SOCKET);
    qor_pos_ip::IpJobProbe::store_server_fd(stored);

    qor_pos_ip::ip_job().replace_listener(NO_SOCKET);

    EXPECT_EQ(qor_pos_ip::IpJobProbe::server_fd(), NO_SOCKET);
    EXPECT_TRUE(reply_port_is_free()) << "the stored listener's handle was lost";
}

}  // namespace
