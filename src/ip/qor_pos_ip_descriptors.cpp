#include <unistd.h>

#include <mutex>

#include "ip/ip_descriptors.h"
#include "ip/ip_job_state.h"
#include "ip/qor_pos_ip.h"

namespace qor_pos_ip {

std::atomic<int> accepted_fd{-1};
std::atomic<int> server_fd{-1};
std::atomic<int> client_fd{-1};

namespace {

// Callers hold job_mutex, so a descriptor is closed once and never while
// another thread takes it for a shutdown.
void close_one(std::atomic<int>& descriptor) {
    const int fd = descriptor.exchange(-1);
    if (fd != -1) {
        (void)::close(fd);
    }
}

}  // namespace

void close_socket() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!current_wait) {
        close_one(accepted_fd);
        close_one(server_fd);
    }
    if (sends_in_progress == 0) {
        close_one(client_fd);
    }
}

void close_wait_descriptors() {
    std::lock_guard<std::mutex> lock(job_mutex);
    close_one(accepted_fd);
    close_one(server_fd);
    if (sends_in_progress == 0) {
        close_one(client_fd);
    }
}

void close_send_descriptors() {
    std::lock_guard<std::mutex> lock(job_mutex);
    if (!current_wait) {
        close_one(accepted_fd);
        close_one(server_fd);
    }
    close_one(client_fd);
}

void close_client_descriptor() {
    std::lock_guard<std::mutex> lock(job_mutex);
    close_one(client_fd);
}

}  // namespace qor_pos_ip
