#pragma once
// The tests' look inside the IP job: its descriptors, and a wait whose
// reading thread has finished, set up by hand.

#include <memory>
#include <mutex>
#include <thread>

#include "ip/ip_job.h"

namespace qor_pos_ip {

class IpJobProbe {
public:
    static SocketHandle accepted_fd() { return ip_job().accepted_fd; }
    static SocketHandle server_fd() { return ip_job().server_fd; }
    static SocketHandle client_fd() { return ip_job().client_fd; }
    static void store_server_fd(SocketHandle server) {
        IpJob& job = ip_job();
        std::lock_guard<std::mutex> lock(job.job_mutex);
        job.server_fd = server;
    }
    static void store_descriptors(SocketHandle accepted, SocketHandle server, SocketHandle client) {
        IpJob& job = ip_job();
        std::lock_guard<std::mutex> lock(job.job_mutex);
        job.accepted_fd = accepted;
        job.server_fd = server;
        job.client_fd = client;
    }

    // A wait whose reading thread has finished, its handle not yet joined.
    static void fake_finished_wait() {
        IpJob& job = ip_job();
        std::lock_guard<std::mutex> lock(job.job_mutex);
        job.current_wait = std::make_shared<ReplyWait>();
        job.reading_thread = std::make_unique<std::thread>([] {});
        job.waits_finished = ++job.waits_started;
    }

    // Joins and drops what fake_finished_wait left, and closes the listener.
    static void clear_wait() {
        IpJob& job = ip_job();
        std::lock_guard<std::mutex> lock(job.job_mutex);
        if (job.reading_thread && job.reading_thread->joinable()) job.reading_thread->join();
        job.reading_thread.reset();
        job.current_wait.reset();
        job.close_listener_locked();
    }
};

}  // namespace qor_pos_ip
