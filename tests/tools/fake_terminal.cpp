/*
 * Plays the terminal's side of one exchange on loopback. A background thread takes one connection
 * on port 9002, gathers its bytes until the peer closes, publishes them under the mutex and then
 * connects to port 9005 to send the canned reply; received() waits for that publication on the
 * condition variable. A pipe polled at each of the thread's waits lets the destructor end it
 * early. is_listening() works apart from this, reading the kernel's socket tables instead of
 * connecting.
 */
#include "fake_terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tools_test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

FakeTerminal::FakeTerminal(std::string reply) : reply_(std::move(reply)) {
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = loopback(9002);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 4) != 0)
        throw std::runtime_error("the fake terminal cannot listen on 127.0.0.1:9002");
    // Comes last because run() uses the listener and the pipe at once.
    thread_ = std::thread(&FakeTerminal::run, this);
}

FakeTerminal::~FakeTerminal() {
    (void)!write(stop_pipe_[1], "x", 1);
    // The stop byte is never read, so it stays visible to every later poll. The join must come
    // before the closes, as the thread still uses these descriptors.
    thread_.join();
    close(listener_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

std::string FakeTerminal::received(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return have_request_; });
    return request_;
}

void FakeTerminal::run() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    for (;;) {
        pollfd in[2] = {{connection, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(in, 2, -1) <= 0 || in[1].revents != 0) break;
        const ssize_t n = read(connection, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    close(connection);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = request;
        have_request_ = true;
    }
    changed_.notify_all();
    if (!reply_.empty()) connect_back_and_send();
}

// The library listens from its send on; a listener that was closed meanwhile
// (a cancel) refuses: try again for a while.
bool FakeTerminal::connect_back_and_send() {
    const sockaddr_in address = loopback(9005);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            // MSG_NOSIGNAL turns a peer that has gone into a failed send; otherwise SIGPIPE could
            // kill the test process.
            const bool sent = send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(reply_.size());
            close(connection);
            return sent;
        }
        close(connection);
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        // Doubles as the pause between attempts: 1000 rounds of 20 ms give about 20 s, and the
        // stop byte ends it sooner.
        if (poll(&stop, 1, 20) != 0) return false;
    }
    return false;
}

bool is_listening(int port) {
    char wanted[8];
    // The tables give ports as four upper-case hex digits: 9005 becomes ":232D".
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // 0A is the listening state. Only the last five characters are compared, so a listener
            // on any local address counts.
            if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
        }
    }
    return false;
}

}  // namespace tools_test
