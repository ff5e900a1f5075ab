#include "ip_answering_terminal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "signing.h"

namespace reliability {

namespace {

using namespace std::chrono_literals;

constexpr int TERMINAL_PORT = 9002;
constexpr int REPLY_PORT = 9005;
// An answer in time tries the reply port this long; so does a late one.
constexpr int ANSWER_WINDOW_MS = 2000;
constexpr int RETRY_GAP_MS = 5;
// The library closes a reply connection it has read within its caps (30 s).
constexpr int CLOSE_BOUND_MS = 35000;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads until the library closes its end: in order (it read everything) or
// with a reset (it closed with the copy unread, or dropped it from its queue).
AnswerCopy::Delivery await_close(int fd) {
    char buffer[256];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, CLOSE_BOUND_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return AnswerCopy::Delivery::written;
        const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count == 0) return AnswerCopy::Delivery::read;
        if (count < 0) return AnswerCopy::Delivery::reset;
    }
}

}  // namespace

IpAnsweringTerminal::IpAnsweringTerminal(std::vector<SalePlan> plan, std::string key, std::string wrong_key,
                                         Steps& steps, TerminalLedger& ledger)
    : plan(std::move(plan)), key(std::move(key)), wrong_key(std::move(wrong_key)), steps(steps), ledger(ledger) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(TERMINAL_PORT);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        const std::string cause = std::strerror(errno);
        if (listener >= 0) close(listener);
        throw std::runtime_error("the terminal cannot listen on port 9002: " + cause);
    }
    taker = std::thread([this] { take_requests(); });
}

IpAnsweringTerminal::~IpAnsweringTerminal() { stop(); }

void IpAnsweringTerminal::stop() {
    stopping = true;
    if (taker.joinable()) taker.join();
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> lock(answers_mutex);
        running.swap(answers);
    }
    for (std::thread& answer : running) answer.join();
    if (listener >= 0) close(listener);
    listener = -1;
}

void IpAnsweringTerminal::take_requests() {
    while (!stopping) {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // The library writes its request and closes.
        std::string frame;
        char buffer[4096];
        for (;;) {
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, 10000) <= 0) break;
            const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            frame.append(buffer, static_cast<std::size_t>(count));
        }
        close(connection);
        if (frame.empty()) continue;  // a connect the library gave up before its first byte
        const long ref = ledger.note_request(frame, key, static_cast<long>(plan.size()));
        if (ref < 0) continue;
        std::lock_guard<std::mutex> lock(answers_mutex);
        answers.emplace_back([this, ref] { answer(ref); });
    }
}

void IpAnsweringTerminal::answer(long ref) {
    const SalePlan& step = plan[static_cast<std::size_t>(ref - 1)];
    const std::string body = sale_answer(ref, step.kind);
    switch (step.kind) {
    case SaleKind::in_time:
    case SaleKind::kept_open: deliver(ref, body, true, ANSWER_WINDOW_MS, 0); break;
    case SaleKind::wrong_signature: deliver(ref, body, false, ANSWER_WINDOW_MS, 0); break;
    case SaleKind::pause: deliver(ref, body, true, ANSWER_WINDOW_MS, step.pause_ms); break;
    case SaleKind::twice:
        deliver(ref, body, true, ANSWER_WINDOW_MS, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(step.again_ms));  // the terminal's own pace
        deliver(ref, body, true, ANSWER_WINDOW_MS, 0);
        break;
    case SaleKind::silent: {
        int refused = 0;
        const int fd = connect_back(ANSWER_WINDOW_MS, refused);
        if (fd >= 0) {
            await_close(fd);
            close(fd);
        }
        break;
    }
    case SaleKind::never: break;
    case SaleKind::late:
        // After the host's wait has ended: it no longer listens, so the
        // connect is refused and retried until the next sale's send listens.
        if (!steps.await(ref, Step::wait_returned, 60s)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(step.again_ms));  // the terminal's own pace
        deliver(ref, body, true, ANSWER_WINDOW_MS, 0);
        break;
    }
}

int IpAnsweringTerminal::connect_back(int window_ms, int& refused) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(window_ms);
    const sockaddr_in address = loopback(REPLY_PORT);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        ++refused;
        if (stopping || std::chrono::steady_clock::now() >= give_up) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_GAP_MS));  // a terminal's retry gap
    }
}

void IpAnsweringTerminal::deliver(long ref, const std::string& body, bool valid, int window_ms, int pause_ms) {
    AnswerCopy copy;
    copy.body = body;
    copy.frame = qor_test::sign(body, valid ? key : wrong_key);
    copy.valid = valid;
    const int fd = connect_back(window_ms, copy.refused_tries);
    if (fd < 0) {
        copy.delivery = AnswerCopy::Delivery::refused;
        ledger.wrote(ref, std::move(copy));
        return;
    }
    const std::size_t first = pause_ms > 0 ? copy.frame.size() / 2 : copy.frame.size();
    copy.first_byte_at = std::chrono::steady_clock::now();
    bool whole = write_all(fd, copy.frame.data(), first);
    if (whole && first < copy.frame.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // the pause in the reply
        whole = write_all(fd, copy.frame.data() + first, copy.frame.size() - first);
    }
    // A kept-open reply stays open until the library closes it; the others
    // end with the terminal's half-close, as the library reads to the end.
    if (whole && plan[static_cast<std::size_t>(ref - 1)].kind != SaleKind::kept_open) shutdown(fd, SHUT_WR);
    copy.delivery = whole ? await_close(fd) : AnswerCopy::Delivery::failed;
    close(fd);
    ledger.wrote(ref, std::move(copy));
}

}  // namespace reliability
