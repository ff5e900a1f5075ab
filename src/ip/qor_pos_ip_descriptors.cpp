// The closing rules of the module descriptors (ip_module_state.h).
#include <mutex>

#include "ip/ip_descriptors.h"
#include "ip/ip_job_state.h"
#include "ip/qor_pos_ip.h"

namespace qor_pos_ip {

namespace {

// Callers hold job_mutex, so a descriptor is closed once and never while
// another thread waits on it.
void close_one(std::atomic<SocketHandle>& descriptor) {
    const SocketHandle socket = descriptor.exchange(NO_SOCKET);
    if (socket != NO_SOCKET) {
        close_socket_handle(socket);
    }
}

}  // namespace

void close_socket() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    if (!state.current_wait) {
        close_listener_locked();
    }
    if (state.sends_in_progress == 0) {
        close_one(client_fd);
    }
}

void close_wait_descriptors() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    close_listener_locked();
    if (state.sends_in_progress == 0) {
        close_one(client_fd);
    }
}

void close_send_descriptors() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    if (!state.current_wait) {
        close_listener_locked();
    }
    close_one(client_fd);
}

void close_client_descriptor() {
    std::lock_guard<std::mutex> lock(module_state().job_mutex);
    close_one(client_fd);
}

void close_accepted_descriptor() {
    std::lock_guard<std::mutex> lock(module_state().job_mutex);
    close_one(accepted_fd);
}

void close_listener_locked() {
    close_one(accepted_fd);
    close_one(server_fd);
}

void close_pending_listener() {
    ModuleState& state = module_state();
    std::lock_guard<std::mutex> lock(state.job_mutex);
    if (!state.current_wait && state.sends_in_progress == 0) {
        close_listener_locked();
    }
}

void replace_listener(SocketHandle listening) {
    std::lock_guard<std::mutex> lock(module_state().job_mutex);
    // A listener still stored here belongs to no wait (the send closed the
    // pending one first); closing it keeps its handle from being lost.
    const SocketHandle previous = server_fd.exchange(listening);
    if (previous != NO_SOCKET && previous != listening) {
        close_socket_handle(previous);
    }
}

}  // namespace qor_pos_ip
