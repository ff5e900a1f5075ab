/*
 * Opens a pseudo-terminal pair and plays the far end of a serial line on its master side. The
 * constructor makes the pair and sets it raw; after that, sending writes to the master, and
 * receiving or taking polls and reads it against a time limit. The frames collected on the way sit
 * behind a mutex, so a test can read them while the script still runs. The destructor joins the
 * script before it closes the descriptors the script uses.
 */
#include "terminal_stand_in.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "deadline.h"

namespace qor_test {

namespace {

// Reads errno, so it has to be called straight after the failing call, before another call can
// change it.
void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Bytes waiting to be read on one side of the pseudo-terminal.
std::size_t bytes_to_read(int fd) {
    int count = 0;
    // A closed side (-1, as after unplug) or a failed query counts as nothing waiting.
    if (fd < 0 || ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

}  // namespace

TerminalStandIn::TerminalStandIn() {
    // O_NOCTTY keeps the pair from becoming the test process's controlling terminal; O_CLOEXEC
    // keeps programs it starts from holding the master open past unplug.
    master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd < 0) fail("posix_openpt");
    // The slave side cannot be opened until it has been granted and unlocked.
    if (grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) fail("unlockpt");
    char name[64];
    if (ptsname_r(master_fd, name, sizeof name) != 0) fail("ptsname_r");
    slave_name = name;
    slave_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd < 0) fail("open slave");
    // Raw from the start, so bytes sent before the library opens the port
    // are neither echoed back nor held for a line end.
    termios settings{};
    if (tcgetattr(slave_fd, &settings) != 0) fail("tcgetattr");
    cfmakeraw(&settings);
    if (tcsetattr(slave_fd, TCSANOW, &settings) != 0) fail("tcsetattr");
}

TerminalStandIn::~TerminalStandIn() {
    join();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
}

std::size_t TerminalStandIn::waiting_for_library() const { return bytes_to_read(slave_fd); }

std::size_t TerminalStandIn::waiting_for_terminal() const { return bytes_to_read(master_fd); }

void TerminalStandIn::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part of the bytes, so the loop goes on from what was taken.
        const ssize_t n = write(master_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write to the library");
        }
        done += static_cast<std::size_t>(n);
    }
}

void TerminalStandIn::send_in_chunks(const std::vector<std::string>& chunks, std::chrono::milliseconds gap) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The gap falls between chunks only: three chunks make two pauses.
        if (i != 0) std::this_thread::sleep_for(gap);
        send(chunks[i]);
    }
}

std::string TerminalStandIn::receive(std::chrono::milliseconds limit, std::chrono::milliseconds quiet) {
    std::string bytes;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int wait_ms;
        // `limit` bounds only the wait for the first byte; after that each read starts a new
        // `quiet` wait. With a limit of 1000 ms and quiet of 150 ms, a first byte at 900 ms still
        // gets its full 150 ms, so the call ends at about 1050 ms.
        if (bytes.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            wait_ms = static_cast<int>(left.count());
        } else {
            wait_ms = static_cast<int>(quiet.count());
        }
        pollfd ready{master_fd, POLLIN, 0};
        const int n = poll(&ready, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        // A timeout, or a hang-up with nothing left to read, ends the frame with what has come so
        // far.
        if (n <= 0 || !(ready.revents & POLLIN)) break;
        char buffer[4096];
        const ssize_t got = read(master_fd, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (!bytes.empty()) {
        std::lock_guard<std::mutex> lock(received_mutex);
        received_frames.push_back(bytes);
    }
    return bytes;
}

bool TerminalStandIn::take(std::size_t bytes, std::chrono::milliseconds limit) {
    // Unlike in receive, one deadline covers all the bytes, however they are spread out.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    std::size_t taken = 0;
    while (taken < bytes) {
        const int left_ms = remaining_ms(give_up);
        if (left_ms == 0) return false;
        pollfd ready{master_fd, POLLIN, 0};
        const int n = poll(&ready, 1, left_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const ssize_t got = read(master_fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        taken += static_cast<std::size_t>(got);
    }
    return true;
}

void TerminalStandIn::unplug() {
    if (master_fd >= 0) close(master_fd);
    // The -1 tells the destructor that the master is already closed, and makes
    // waiting_for_terminal give 0.
    master_fd = -1;
}

void TerminalStandIn::join() {
    // Does nothing when no script was played or it was joined before, so play and the destructor
    // can both call it.
    if (script_thread.joinable()) script_thread.join();
}

std::vector<std::string> TerminalStandIn::received() const {
    std::lock_guard<std::mutex> lock(received_mutex);
    return received_frames;
}

std::optional<std::string> TerminalStandIn::verified_request(const std::string& frame, const std::string& key) {
    // 33 is the "@" plus 32 checksum digits; a frame of exactly that length holds an empty
    // request, which still has to match its checksum.
    if (frame.size() < 33 || frame[0] != '@') return std::nullopt;
    const std::string request = frame.substr(33);
    if (frame.compare(1, 32, checksum(request, key)) != 0) return std::nullopt;
    return request;
}

}  // namespace qor_test
