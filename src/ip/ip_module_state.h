#pragma once
// The state of the IP transport, one copy per process: the module lock, the
// pending timer, the reading thread, the running wait and the running send,
// the readers of late replies, allocated once and never destroyed; and beside it the cancel flag and the
// three socket descriptors, plain atomics that need no teardown. Never destroyed: a host that returns from main
// while another of its threads waits for a reply must not have this state
// torn down under that thread (a joinable thread handle destroyed at exit
// ends the process).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/timer_task.h"
#include "ip/socket_io.h"

namespace qor_pos_ip {

class LateReply;
class ReplyWait;
class SendState;

// Every lock of the library and their order: docs/thread-safety.md.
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
    // Readers of connections that came before their request went out
    // (ip_late_replies.h), until they are joined.
    std::vector<std::shared_ptr<LateReply>> late_replies;
};

ModuleState& module_state();

// Set by a cancel and by the time-out; reset when a wait starts, except that a
// cancel that came for that very wait (between the start of
// read_response_with_thread and the reset) is kept.
extern std::atomic<bool> is_cancelled;

// NO_SOCKET (-1) means not open. accepted_fd and server_fd belong to the
// running reply wait, client_fd to the running send; closed by the rules of
// ip_descriptors.h and close_socket.
extern std::atomic<SocketHandle> accepted_fd;
extern std::atomic<SocketHandle> server_fd;
extern std::atomic<SocketHandle> client_fd;

}  // namespace qor_pos_ip
