// The IP reply path fed arbitrary bytes over real loopback sockets: each
// input is what a terminal writes on its reply connection to port 9005
// before it hangs up, after a real request sent through the exports. The
// wait always returns, and for replies without NUL bytes (whose cut depends
// on where the reads fall) the outcome is exactly the plain model's: the
// reply handed on, or code 8 for a failed check (no reply is dropped).
// With NUL bytes, each read is cut at its first NUL, so only the kind of
// outcome is checked.
//
// It binds 127.0.0.1:9002 and listens on 9005: run it in a network
// namespace of its own (scripts/run-fuzz.sh does).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "qor_pos_sdk.h"
#include "reference_model.h"

namespace {

constexpr char kKey[] = "fuzz-reply-key";
int g_terminal = -1;  // the terminal's listening socket on 127.0.0.1:9002

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Takes the request the library has just written and closed.
void take_request() {
    pollfd ready{g_terminal, POLLIN, 0};
    FUZZ_CHECK(poll(&ready, 1, 10000) == 1, "no request came");
    const int connection = accept(g_terminal, nullptr, nullptr);
    FUZZ_CHECK(connection >= 0, "accept failed");
    char buffer[4096];
    while (read(connection, buffer, sizeof buffer) > 0) {
    }
    close(connection);
}

// Connects to the library's reply port once it listens, writes the bytes
// and hangs up.
void answer(const std::string& bytes) {
    const sockaddr_in target = loopback(9005);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(fd >= 0, "socket failed");
        if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (sent <= 0) break;
                done += static_cast<std::size_t>(sent);
            }
            close(fd);
            return;
        }
        close(fd);
        FUZZ_CHECK(std::chrono::steady_clock::now() < give_up, "the library never listened");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::string narrowed(const wchar_t* text) {
    std::string bytes;
    for (const wchar_t* p = text; *p != L'\0'; ++p) bytes.push_back(static_cast<char>(*p));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_terminal = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(g_terminal, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = loopback(9002);
    if (bind(g_terminal, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(g_terminal, 4) != 0) {
        std::perror("fuzz_ip_reply: cannot listen on 127.0.0.1:9002 (run it in its own network namespace)");
        std::exit(2);
    }
    if (QOR_InitIpConnection(L"127.0.0.1", L"fuzz-reply-key") != 0) std::exit(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A terminal that sends nothing is waited for until the time-out: that
    // case belongs to the tests, not to a fast loop.
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    FUZZ_CHECK(QOR_SendDataByIp(L"{\"fuzz\":\"reply\"}", 5000) == 0, "send export failed");
    FUZZ_CHECK(QOR_GetErrorCode() == 0, "send failed: %d", QOR_GetErrorCode());
    take_request();
    std::thread terminal([&bytes] { answer(bytes); });
    const std::string reply = narrowed(QOR_WaitForResponse());
    terminal.join();
    const int code = QOR_GetErrorCode();

    if (bytes.find('\0') == std::string::npos) {
        const fuzz_model::Verdict expected = fuzz_model::verdict(bytes, kKey);
        FUZZ_CHECK(reply == expected.passed, "reply of %zu bytes differs from the model's %zu", reply.size(),
                   expected.passed.size());
        const int expected_code = expected.passed.empty() ? 8 : 0;
        FUZZ_CHECK(code == expected_code, "code %d, model %d", code, expected_code);
    } else {
        // Each read is cut at its first NUL byte; reads cut to nothing leave
        // an empty reply, which is a read failure (6).
        FUZZ_CHECK(code == 0 || ((code == 6 || code == 8) && reply.empty()), "code %d with a reply of %zu bytes", code,
                   reply.size());
    }
    // Delivered once: nothing is in flight any more.
    FUZZ_CHECK(QOR_WaitForResponse()[0] == L'\0', "the outcome was given twice");
    return 0;
}
