#pragma once
// The job state of the IP transport, one copy per process: the module lock,
// the pending timer, the reading thread, the running wait and the running
// send. Allocated once and never destroyed: a host that returns from main
// while another of its threads waits for a reply must not have this state
// torn down under that thread (a joinable thread handle destroyed at exit
// ends the process).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/timer_task.h"

namespace qor_pos_ip {

class ReplyWait;
class SendState;

struct ModuleState {
    // Guards everything here and the waits' and sends' own state.
    std::mutex job_mutex;
    // Notified whenever the answer of job_running_locked(), a send's end or a
    // wait's flags may have changed.
    std::condition_variable job_changed;

    std::shared_ptr<TimerTask> timer;             // the pending time-out
    std::unique_ptr<std::thread> reading_thread;  // owned by read_response_with_thread
    std::shared_ptr<ReplyWait> current_wait;      // the running wait, if any
    std::shared_ptr<SendState> current_send;      // the running send, if any
    int sends_in_progress = 0;                    // sends between socket() and close
};

ModuleState& module_state();

}  // namespace qor_pos_ip
