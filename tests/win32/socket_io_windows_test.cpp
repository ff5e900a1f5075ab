// The Windows sockets of the IP transport (ip/socket_io.h) under Wine against
// native Linux peers on loopback (native_peer.py sockets, started by
// with-native-peer.sh), in a network namespace of their own.

#include "ip/socket_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace io = qor_pos_ip;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::uint16_t CONTROL_PORT = 7000;
constexpr std::uint16_t COUNTING_PORT = 7001;
constexpr std::uint16_t STALLING_PORT = 7002;
constexpr std::uint16_t FULL_PORT = 7003;
constexpr std::uint16_t CLOSED_PORT = 7009;
constexpr std::uint16_t REPLY_PORT = 9005;
constexpr milliseconds kSlack(5000);  // the machine is shared and Wine is slow

// Owns one socket of the seam; closed at the end of the scope.
class Socket {
public:
    Socket() = default;
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    io::SocketHandle& handle() { return socket; }
    io::SocketHandle get() const { return socket; }
    bool valid() const { return socket != io::NO_SOCKET; }
    void close() {
        if (valid()) io::close_socket_handle(socket);
        socket = io::NO_SOCKET;
    }

private:
    io::SocketHandle socket = io::NO_SOCKET;
};

SOCKET native(io::SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Whether the wake-up is set, looked at without waiting.
bool is_set(const io::WakeUp& wake) {
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(wake.native()), 0) == WAIT_OBJECT_0;
}

io::SocketAddress loopback(std::uint16_t port) {
    io::SocketAddress address;
    io::make_socket_address(io::IpFamily::v4, "127.0.0.1", port, address);
    return address;
}

int connect_to(Socket& socket, std::uint16_t port, milliseconds bound, const io::WakeUp& wake) {
    if (const int opened = io::open_stream_socket(io::IpFamily::v4, socket.handle()); opened != 0) return opened;
    return io::connect_within(socket.get(), loopback(port), bound, wake);
}

int dial(std::uint16_t port, Socket& out, milliseconds bound = kSlack) {
    const io::WakeUp never;
    return connect_to(out, port, bound, never);
}

int listen_on(std::uint16_t port, Socket& out, io::ListenStep& step) {
    return io::open_listening_socket(io::IpFamily::v4, port, out.handle(), step);
}

int listen_on(std::uint16_t port, Socket& out) {
    io::ListenStep step = io::ListenStep::socket;
    return listen_on(port, out, step);
}

// Everything the connection brings until the peer closes it, read through a watch.
std::string read_to_end(io::SocketHandle socket) {
    io::SocketWatch watch(socket, io::WatchFor::data);
    const io::WakeUp never;
    std::string text;
    for (;;) {
        int cause = 0;
        if (watch.wait(never, kSlack, cause) != io::Wake::ready) return text + "<no end>";
        for (;;) {
            char buffer[4096];
            std::size_t count = 0;
            cause = io::receive_some(socket, buffer, sizeof buffer, count);
            if (cause != 0) {
                if (cause == -WSAEWOULDBLOCK) break;
                return text + "<" + io::cause_text(cause) + ">";
            }
            if (count == 0) return text;
            text.append(buffer, count);
        }
    }
}

// Asks the native peer to connect to our port and send the text.
std::string ask_peer_to_dial(std::uint16_t port, const std::string& text) {
    Socket control;
    if (const int cause = dial(CONTROL_PORT, control); cause != 0) return io::cause_text(cause);
    const std::string line = "dial " + std::to_string(port) + " " + text + "\n";
    if (io::send_all_within(control.get(), line.data(), line.size(), kSlack) != 0) return "send failed";
    ::shutdown(native(control.get()), SD_SEND);
    return read_to_end(control.get());
}

// The next connection to the listener, taken once a watch sees it; an
// invalid socket when none comes in time.
void accept_when_ready(io::SocketHandle listener, Socket& accepted) {
    io::SocketWatch watch(listener, io::WatchFor::connections);
    const io::WakeUp never;
    int cause = 0;
    io::SocketAddress peer;
    if (watch.wait(never, kSlack, cause) == io::Wake::ready) io::accept_connection(listener, accepted.handle(), peer);
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Winsock is started by the first socket and stays started.
TEST(Winsock, StartsOnceAndStaysStarted) {
    Socket first;
    Socket second;
    EXPECT_EQ(io::open_stream_socket(io::IpFamily::v4, first.handle()), 0);
    EXPECT_EQ(io::open_stream_socket(io::IpFamily::v4, second.handle()), 0);
    Socket socket;
    EXPECT_EQ(io::open_stream_socket(io::IpFamily::v6, socket.handle()), 0);
    EXPECT_TRUE(socket.valid());
}

TEST(WinsockConnect, SendsEveryByteToANativePeer) {
    Socket socket;
    ASSERT_EQ(dial(COUNTING_PORT, socket), 0);
    const std::string data(1 << 20, 'q');
    const int cause = io::send_all_within(socket.get(), data.data(), data.size(), kSlack);
    ASSERT_EQ(cause, 0) << io::cause_text(cause);
    ::shutdown(native(socket.get()), SD_SEND);
    // The peer counts every byte that came.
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
        Socket socket;
        const auto start = Clock::now();
        const int cause = dial(c.port, socket, c.bound);
        EXPECT_EQ(cause, -c.error) << io::cause_text(cause);
        EXPECT_GE(ms_since(start), c.at_least_ms);
        EXPECT_LT(ms_since(start), c.bound.count() + kSlack.count());
    }
}

// A wake-up ends a connect that gets no answer at once, whether it is set
// before the connect or while it waits.
TEST(WinsockConnect, ACancelEndsAConnectThatGetsNoAnswer) {
    for (const milliseconds cancel_after : {milliseconds(0), milliseconds(300)}) {
        SCOPED_TRACE(cancel_after.count());
        const io::WakeUp cancel;
        Socket socket;
        std::thread canceller([&] {
            std::this_thread::sleep_for(cancel_after);
            cancel.wake();
        });
        if (cancel_after.count() == 0) canceller.join();
        const auto start = Clock::now();
        const int cause = connect_to(socket, FULL_PORT, milliseconds(60000), cancel);
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(cause, -WSAECANCELLED) << io::cause_text(cause);
        EXPECT_GE(ms_since(start), cancel_after.count() - 50);
        EXPECT_LT(ms_since(start), cancel_after.count() + kSlack.count());
    }
}

TEST(WinsockSend, APeerThatNeverReadsEndsTheSendAtTheBound) {
    Socket socket;
    ASSERT_EQ(dial(STALLING_PORT, socket), 0);
    const std::string data(64 << 20, 's');  // far beyond what the buffers hold
    const auto start = Clock::now();
    const int cause = io::send_all_within(socket.get(), data.data(), data.size(), milliseconds(1000));
    const long long took = ms_since(start);
    // A time-out means the data did not all go.
    EXPECT_EQ(cause, -WSAETIMEDOUT) << io::cause_text(cause);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1000 + kSlack.count());
}

TEST(WinsockListener, TakesANativeConnectionWithItsPeerAddress) {
    Socket listener;
    const int opened = listen_on(REPLY_PORT, listener);
    ASSERT_EQ(opened, 0) << io::cause_text(opened);
    io::SocketWatch watch(listener.get(), io::WatchFor::connections);
    std::string answer;
    std::thread peer([&answer] { answer = ask_peer_to_dial(REPLY_PORT, "reply-body"); });
    const io::WakeUp cancel;
    int cause = 0;
    // Ready on a watch for connections: a connection came.
    ASSERT_EQ(watch.wait(cancel, kSlack, cause), io::Wake::ready) << io::cause_text(cause);
    Socket accepted;
    io::SocketAddress peer_address;
    cause = io::accept_connection(listener.get(), accepted.handle(), peer_address);
    ASSERT_EQ(cause, 0) << io::cause_text(cause);
    const auto& address = *reinterpret_cast<const sockaddr_in*>(peer_address.storage);
    ASSERT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_addr.s_addr, ::htonl(INADDR_LOOPBACK));
    EXPECT_EQ(read_to_end(accepted.get()), "reply-body");
    peer.join();
    EXPECT_EQ(answer, "ok\n");
    // Nothing else is pending.
    Socket none;
    EXPECT_EQ(io::accept_connection(listener.get(), none.handle(), peer_address), -WSAEWOULDBLOCK);
}

TEST(WinsockListener, APortIsHeldExclusivelyAndFreeAgainOnceClosed) {
    Socket first;
    ASSERT_EQ(listen_on(REPLY_PORT, first), 0);
    Socket second;
    io::ListenStep step = io::ListenStep::socket;
    const int refused = listen_on(REPLY_PORT, second, step);
    // Windows answers an exclusively held port with either code.
    EXPECT_TRUE(refused == -WSAEADDRINUSE || refused == -WSAEACCES) << io::cause_text(refused);
    EXPECT_EQ(step, io::ListenStep::bind);
    EXPECT_FALSE(second.valid());

    // A connection closed by our side first lingers in TIME_WAIT; the port
    // can be listened on again all the same.
    {
        std::thread peer([] { ask_peer_to_dial(REPLY_PORT, "x"); });
        Socket accepted;
        accept_when_ready(first.get(), accepted);
        EXPECT_TRUE(accepted.valid());
        accepted.close();
        peer.join();
    }
    first.close();
    const int again = listen_on(REPLY_PORT, second);
    EXPECT_EQ(again, 0) << io::cause_text(again);
}

TEST(WinsockWait, ACancelOrTheBoundEndsTheWait) {
    Socket listener;
    ASSERT_EQ(listen_on(REPLY_PORT, listener), 0);
    io::SocketWatch watch(listener.get(), io::WatchFor::connections);
    const io::WakeUp cancel;
    int cause = 0;

    auto start = Clock::now();
    EXPECT_EQ(watch.wait(cancel, milliseconds(300), cause), io::Wake::timed_out);
    EXPECT_GE(ms_since(start), 280);
    EXPECT_LT(ms_since(start), 300 + kSlack.count());

    start = Clock::now();
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(milliseconds(200));
        cancel.wake();
    });
    EXPECT_EQ(watch.wait(cancel, milliseconds(-1), cause), io::Wake::woken);
    canceller.join();
    EXPECT_GE(ms_since(start), 180);
    EXPECT_LT(ms_since(start), kSlack.count());

    // A wake-up stays until drained and wins over a connection that is pending.
    EXPECT_EQ(ask_peer_to_dial(REPLY_PORT, "late"), "ok\n");
    EXPECT_TRUE(is_set(cancel));
    EXPECT_EQ(watch.wait(cancel, kSlack, cause), io::Wake::woken);
    cancel.drain();
    EXPECT_FALSE(is_set(cancel));
    EXPECT_EQ(watch.wait(cancel, kSlack, cause), io::Wake::ready);
}

TEST(WinsockWait, AConnectionMadeBeforeTheWatchIsSeen) {
    Socket listener;
    ASSERT_EQ(listen_on(REPLY_PORT, listener), 0);
    EXPECT_EQ(ask_peer_to_dial(REPLY_PORT, "early"), "ok\n");
    Socket accepted;
    accept_when_ready(listener.get(), accepted);
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(read_to_end(accepted.get()), "early");
}

}  // namespace
