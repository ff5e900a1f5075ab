// The Winsock primitives under Wine against native Linux peers on loopback
// (native_peer.py sockets, started by with-native-peer.sh), in a network namespace of their own.

#include "ip/win32/winsock_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace w = qor_pos_ip_win32;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The 70xx ports belong to the native side and must match what the peer script sets up, while
// REPLY_PORT is the one these tests listen on themselves.
constexpr std::uint16_t CONTROL_PORT = 7000;
constexpr std::uint16_t COUNTING_PORT = 7001;
constexpr std::uint16_t STALLING_PORT = 7002;
constexpr std::uint16_t FULL_PORT = 7003;
constexpr std::uint16_t CLOSED_PORT = 7009;
constexpr std::uint16_t REPLY_PORT = 9005;
// Serves both as the usual limit for a wait and as the tolerance added to upper time limits, so a
// slow run doesn't fail a timing check.
constexpr milliseconds kSlack(5000);  // the machine is shared and Wine is slow

// Port and address go in network byte order, as Winsock expects in a sockaddr_in.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    address.sin_port = ::htons(port);
    return address;
}

// The returned status comes from whichever step failed, opening or connecting. On success the
// caller owns the connected socket through `out`.
w::WsaStatus dial(std::uint16_t port, w::Socket& out, milliseconds bound = kSlack) {
    w::WsaStatus status = w::open_stream_socket(AF_INET, out);
    if (!status.ok()) return status;
    const sockaddr_in address = loopback(port);
    return w::connect_within(out.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, bound);
}

// Everything the connection brings until the peer closes it, read through a watch.
std::string read_to_end(SOCKET socket) {
    // FD_CLOSE is watched as well as FD_READ, so the peer's close wakes the wait even when no more
    // data comes.
    w::SocketEvents events(socket, FD_READ | FD_CLOSE);
    w::CancelEvent never;
    std::string text;
    for (;;) {
        w::WsaStatus status;
        if (events.wait(never, kSlack, status) != w::Wake::ready) return text + "<no end>";
        // Reads until the socket would block before waiting again, because one wake-up can stand
        // for more data than a single buffer holds. A successful read of 0 bytes is the peer's
        // orderly end. Other errors are appended to the text in angle brackets, so a failed
        // comparison shows what had arrived and why it stopped.
        for (;;) {
            char buffer[4096];
            std::size_t count = 0;
            status = w::receive_some(socket, buffer, sizeof buffer, count);
            if (!status.ok()) {
                if (status.error == WSAEWOULDBLOCK) break;
                return text + "<" + status.text() + ">";
            }
            if (count == 0) return text;
            text.append(buffer, count);
        }
    }
}

// Asks the native peer to connect to our port and send the text.
std::string ask_peer_to_dial(std::uint16_t port, const std::string& text) {
    w::Socket control;
    const w::WsaStatus status = dial(CONTROL_PORT, control);
    if (!status.ok()) return status.text();
    // For port 9005 and text "x" the line sent is "dial 9005 x\n". Sending is then shut down,
    // which marks the end of the request but leaves the receiving half open for the answer.
    const std::string line = "dial " + std::to_string(port) + " " + text + "\n";
    std::size_t sent = 0;
    if (!w::send_all_within(control.get(), line.data(), line.size(), kSlack, sent).ok()) return "send failed";
    ::shutdown(control.get(), SD_SEND);
    // Blocks until the peer closes the control connection, so a caller that must accept meanwhile
    // runs this function on another thread.
    return read_to_end(control.get());
}

// The next connection to the listener, taken once a watch sees it; an
// invalid socket when none comes in time.
w::Socket accept_when_ready(SOCKET listener) {
    // When the wait does not end in ready, the accept is skipped and the socket goes back still
    // invalid, which callers check with valid().
    w::SocketEvents events(listener, FD_ACCEPT);
    w::CancelEvent never;
    w::WsaStatus status;
    w::Socket accepted;
    sockaddr_storage address{};
    if (events.wait(never, kSlack, status) == w::Wake::ready) w::accept_connection(listener, accepted, address);
    return accepted;
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(Winsock, StartsOnceAndStaysStarted) {
    // Two starts in a row must both succeed, so a repeated call is no error.
    EXPECT_TRUE(w::start_winsock().ok());
    EXPECT_TRUE(w::start_winsock().ok());
    w::Socket socket;
    EXPECT_TRUE(w::open_stream_socket(AF_INET6, socket).ok());
    EXPECT_TRUE(socket.valid());
}

TEST(WinsockConnect, SendsEveryByteToANativePeer) {
    w::Socket socket;
    ASSERT_TRUE(dial(COUNTING_PORT, socket).ok());
    // 1 << 20 is 1048576 bytes, the number the peer must send back as text below.
    const std::string data(1 << 20, 'q');
    std::size_t sent = 0;
    const w::WsaStatus status = w::send_all_within(socket.get(), data.data(), data.size(), kSlack, sent);
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(sent, data.size());
    ::shutdown(socket.get(), SD_SEND);
    // The count can only be final once the peer has seen the end of the data, hence the shutdown
    // of the sending side before this read.
    EXPECT_EQ(read_to_end(socket.get()), "1048576\n");
}

TEST(WinsockConnect, FailuresCarryTheirCauseWithinTheBound) {
    struct Case {
        std::uint16_t port;
        milliseconds bound;
        int error;
        long long at_least_ms;
    };
    const Case cases[] = {
        {CLOSED_PORT, milliseconds(3000), WSAECONNREFUSED, 0},
        {FULL_PORT, milliseconds(600), WSAETIMEDOUT, 550},  // no answer: the bound ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        w::Socket socket;
        const auto start = Clock::now();
        const w::WsaStatus status = dial(c.port, socket, c.bound);
        EXPECT_EQ(status.error, c.error) << status.text();
        // Naming the call shows that the socket was opened and that the connect itself failed.
        EXPECT_STREQ(status.call, "connect");
        // The refused case has no minimum. The unanswered one must last at least 550 ms of its 600
        // ms bound, and less than 600 + 5000 = 5600 ms.
        EXPECT_GE(ms_since(start), c.at_least_ms);
        EXPECT_LT(ms_since(start), c.bound.count() + kSlack.count());
    }
}

// A cancel event ends a connect that gets no answer at once, whether it is
// set before the connect or while it waits.
TEST(WinsockConnect, ACancelEndsAConnectThatGetsNoAnswer) {
    const sockaddr_in address = loopback(FULL_PORT);
    for (const milliseconds cancel_after : {milliseconds(0), milliseconds(300)}) {
        SCOPED_TRACE(cancel_after.count());
        w::CancelEvent cancel;
        w::Socket socket;
        ASSERT_TRUE(w::open_stream_socket(AF_INET, socket).ok());
        std::thread canceller([&] {
            std::this_thread::sleep_for(cancel_after);
            cancel.cancel();
        });
        // With 0 ms the thread is joined here, so the event is already set when the connect
        // begins. With 300 ms it is left running and sets the event during the wait.
        if (cancel_after.count() == 0) canceller.join();
        const auto start = Clock::now();
        // The 60 s bound lies far above the limit checked below, at most 300 + 5000 ms, so a
        // connect that ignored the cancel would fail the test.
        const w::WsaStatus status = w::connect_within(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                                      sizeof address, milliseconds(60000), cancel.handle());
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(status.error, WSAECANCELLED) << status.text();
        EXPECT_GE(ms_since(start), cancel_after.count() - 50);
        EXPECT_LT(ms_since(start), cancel_after.count() + kSlack.count());
    }
}

TEST(WinsockSend, APeerThatNeverReadsEndsTheSendAtTheBound) {
    w::Socket socket;
    ASSERT_TRUE(dial(STALLING_PORT, socket).ok());
    const std::string data(64 << 20, 's');  // far beyond what the buffers hold
    std::size_t sent = 0;
    const auto start = Clock::now();
    const w::WsaStatus status = w::send_all_within(socket.get(), data.data(), data.size(), milliseconds(1000), sent);
    const long long took = ms_since(start);
    EXPECT_EQ(status.error, WSAETIMEDOUT) << status.text();
    // A timed-out send still reports how much it handed over, and that must be less than the full
    // 64 MiB.
    EXPECT_LT(sent, data.size());
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1000 + kSlack.count());
}

TEST(WinsockListener, TakesANativeConnectionWithItsPeerAddress) {
    w::Socket listener;
    const w::WsaStatus opened = w::open_listener(AF_INET, REPLY_PORT, listener);
    ASSERT_TRUE(opened.ok()) << opened.text();
    w::SocketEvents events(listener.get(), FD_ACCEPT);
    std::string answer;
    // The request runs on its own thread because it blocks until the peer answers, while this
    // thread waits for the connection. `answer` is read only after the join.
    std::thread peer([&answer] { answer = ask_peer_to_dial(REPLY_PORT, "reply-body"); });
    w::CancelEvent cancel;
    w::WsaStatus status;
    ASSERT_EQ(events.wait(cancel, kSlack, status), w::Wake::ready) << status.text();
    EXPECT_NE(events.seen() & FD_ACCEPT, 0);
    w::Socket accepted;
    sockaddr_storage peer_address{};
    status = w::accept_connection(listener.get(), accepted, peer_address);
    ASSERT_TRUE(status.ok()) << status.text();
    // The family is checked before the storage is read as an IPv4 address.
    ASSERT_EQ(peer_address.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(peer_address).sin_addr.s_addr, ::htonl(INADDR_LOOPBACK));
    EXPECT_EQ(read_to_end(accepted.get()), "reply-body");
    peer.join();
    EXPECT_EQ(answer, "ok\n");
    // Nothing else is pending.
    status = w::accept_connection(listener.get(), accepted, peer_address);
    // With no connection queued, accept must return at once with this error and not block.
    EXPECT_EQ(status.error, WSAEWOULDBLOCK);
}

TEST(WinsockListener, APortIsHeldExclusivelyAndFreeAgainOnceClosed) {
    w::Socket first;
    ASSERT_TRUE(w::open_listener(AF_INET, REPLY_PORT, first).ok());
    w::Socket second;
    const w::WsaStatus refused = w::open_listener(AF_INET, REPLY_PORT, second);
    // Windows answers an exclusively held port with either code.
    EXPECT_TRUE(refused.error == WSAEADDRINUSE || refused.error == WSAEACCES) << refused.text();
    // The refusal must come from bind, before listening starts, and leave no open socket in
    // `second`.
    EXPECT_STREQ(refused.call, "bind");
    EXPECT_FALSE(second.valid());

    // A connection closed by our side first lingers in TIME_WAIT; the port
    // can be listened on again all the same.
    {
        std::thread peer([] { ask_peer_to_dial(REPLY_PORT, "x"); });
        w::Socket accepted = accept_when_ready(first.get());
        EXPECT_TRUE(accepted.valid());
        accepted.close();
        peer.join();
    }
    first.close();
    const w::WsaStatus again = w::open_listener(AF_INET, REPLY_PORT, second);
    EXPECT_TRUE(again.ok()) << again.text();
}

TEST(WinsockWait, ACancelOrTheBoundEndsTheWait) {
    w::Socket listener;
    ASSERT_TRUE(w::open_listener(AF_INET, REPLY_PORT, listener).ok());
    w::SocketEvents events(listener.get(), FD_ACCEPT);
    w::CancelEvent cancel;
    w::WsaStatus status;

    auto start = Clock::now();
    // Nobody has connected yet, so only the bound can end this wait. The floor of 280 ms leaves
    // room for timer granularity.
    EXPECT_EQ(events.wait(cancel, milliseconds(300), status), w::Wake::timed_out);
    EXPECT_GE(ms_since(start), 280);
    EXPECT_LT(ms_since(start), 300 + kSlack.count());

    start = Clock::now();
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(milliseconds(200));
        cancel.cancel();
    });
    // A bound of -1 sets no time limit, so the cancel after about 200 ms is what ends this wait.
    EXPECT_EQ(events.wait(cancel, milliseconds(-1), status), w::Wake::cancelled);
    canceller.join();
    EXPECT_GE(ms_since(start), 180);
    EXPECT_LT(ms_since(start), kSlack.count());

    // A cancel stays until reset and wins over a connection that is pending.
    EXPECT_EQ(ask_peer_to_dial(REPLY_PORT, "late"), "ok\n");
    EXPECT_TRUE(cancel.cancelled());
    EXPECT_EQ(events.wait(cancel, kSlack, status), w::Wake::cancelled);
    cancel.reset();
    EXPECT_FALSE(cancel.cancelled());
    // No new connection is made here: the one from "late" is still pending, so the cancelled wait
    // before it must not have used up its notice.
    EXPECT_EQ(events.wait(cancel, kSlack, status), w::Wake::ready);
}

TEST(WinsockWait, AConnectionMadeBeforeTheWatchIsSeen) {
    w::Socket listener;
    ASSERT_TRUE(w::open_listener(AF_INET, REPLY_PORT, listener).ok());
    // The peer reports "ok" although nothing has been accepted, since the system completes
    // connections to a listening socket on its own. The watch is created only afterwards and must
    // still report the waiting connection.
    EXPECT_EQ(ask_peer_to_dial(REPLY_PORT, "early"), "ok\n");
    w::Socket accepted = accept_when_ready(listener.get());
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(read_to_end(accepted.get()), "early");
}

}  // namespace
