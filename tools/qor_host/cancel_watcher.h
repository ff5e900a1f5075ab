#pragma once
// Ctrl-C (or SIGTERM) during a transaction cancels its wait. The signal
// handler only writes the signal's number into a pipe; a watcher thread reads
// it and calls QOR_CancelWaitingPosTerminal, which is no call for a signal
// handler. The same thread draws the progress line while the wait runs. A
// second Ctrl-C ends the process the default way.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <signal.h>

#include "library_loader.h"

namespace qor_host {

class CancelWatcher {
public:
    // Installs the handlers and starts the thread. `show_progress`: draw the
    // seconds left on standard error (only sensible on a terminal).
    CancelWatcher(const QorApi& api, bool show_progress);
    // Finishes (if not done yet) and restores the previous handlers.
    ~CancelWatcher();
    CancelWatcher(const CancelWatcher&) = delete;
    CancelWatcher& operator=(const CancelWatcher&) = delete;

    // The wait begins: the time-out counts from now.
    void start_countdown(int timeout_ms);
    // Stops the thread (a cancel it is running completes first) and clears
    // the progress line. Afterwards nothing is drawn and no cancel is made.
    void finish();
    // The signal that asked for the cancel, or 0.
    int cancelled_by() const { return cancelled_by_.load(); }

private:
    void run();
    void draw_progress_locked();
    void wake(unsigned char what);

    const QorApi& api_;
    const bool show_progress_;
    int pipe_read_ = -1;
    int pipe_write_ = -1;
    std::atomic<int> cancelled_by_{0};
    std::mutex mutex_;  // guards the countdown
    bool counting_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point deadline_;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    std::thread thread_;
};

}  // namespace qor_host
