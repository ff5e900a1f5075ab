/*
 * Turns SIGINT and SIGTERM into a cancel call made on an ordinary thread. One pipe carries the
 * wake-ups: on_signal writes signal numbers, start_countdown writes kChanged, finish writes kStop,
 * and run polls the read end and handles one byte per round. The countdown fields are shared under
 * mutex_, while cancelled_by_ is atomic. g_signal_pipe is one slot for the whole process, so only
 * one watcher may exist at a time.
 */
#include "cancel_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace qor_host {
namespace {

// Bytes in the pipe: a signal's number (1 to 64), or one of these.
constexpr unsigned char kStop = 0;
constexpr unsigned char kChanged = 255;

// The write end, for the handler; a lock-free atomic is safe to read there.
std::atomic<int> g_signal_pipe{-1};

// errno is put back because write may change it just before the interrupted code reads it.
extern "C" void on_signal(int signal_number) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    const int fd = g_signal_pipe.load();
    if (fd >= 0) (void)!write(fd, &byte, 1);
    errno = saved_errno;
}

void write_all(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

CancelWatcher::CancelWatcher(const QorApi& api, bool show_progress) : api_(api), show_progress_(show_progress) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    pipe_read_ = fds[0];
    pipe_write_ = fds[1];
    // The handler must never block: a full pipe just drops the byte.
    fcntl(pipe_write_, F_SETFL, fcntl(pipe_write_, F_GETFL) | O_NONBLOCK);
    g_signal_pipe.store(pipe_write_);

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // The reset applies per signal: a SIGTERM after a SIGINT still reaches on_signal, and run
    // ignores it because cancelled_by_ is already set.
    action.sa_flags = SA_RESETHAND | SA_RESTART;  // a second signal takes the default way
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    thread_ = std::thread(&CancelWatcher::run, this);
}

// The order matters: the thread stops before its pipe goes away, and the old handlers return
// before the descriptors close, so on_signal cannot write to a closed or reused number.
CancelWatcher::~CancelWatcher() {
    finish();
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_pipe.store(-1);
    close(pipe_write_);
    close(pipe_read_);
}

void CancelWatcher::wake(unsigned char what) { (void)!write(pipe_write_, &what, 1); }

void CancelWatcher::start_countdown(int timeout_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        counting_ = true;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    // The thread may be asleep in poll without a time-out; the byte makes it take up the new
    // deadline.
    wake(kChanged);
}

void CancelWatcher::finish() {
    if (!thread_.joinable()) return;
    wake(kStop);
    thread_.join();
}

void CancelWatcher::draw_progress_locked() {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
    // Rounds up: 2001 ms left shows 3, 2000 shows 2, and a passed deadline shows 0.
    const long long seconds = left > 0 ? (left + 999) / 1000 : 0;
    write_all("\rwaiting for the terminal's reply: " + std::to_string(seconds) + " s left \033[K");
    drawn_ = true;
}

void CancelWatcher::run() {
    for (;;) {
        int poll_ms = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (counting_ && show_progress_ && cancelled_by_.load() == 0) {
                draw_progress_locked();
                // Redraw when the next whole second is reached.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now())
                        .count();
                // With 2500 ms left the line says 3 and poll waits 501 ms; 1999 ms then remain and
                // it says 2.
                poll_ms = left > 0 ? static_cast<int>(left % 1000) + 1 : 1000;
            }
        }
        pollfd watched{pipe_read_, POLLIN, 0};
        const int ready = poll(&watched, 1, poll_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        unsigned char byte = kStop;
        const ssize_t n = read(pipe_read_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStop) break;
        if (byte != kChanged && cancelled_by_.load() == 0) {
            // Stored before the call, so whoever was waiting finds the signal already set when the
            // wait ends. mutex_ is not held here.
            cancelled_by_.store(byte);
            api_.CancelWaitingPosTerminal();  // returns once the job has ended
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) write_all("\r\033[K");
    counting_ = false;
}

}  // namespace qor_host
