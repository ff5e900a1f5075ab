/*
 * Defines the lock-guarded job state and, outside it, the atomics.
 */
#include "ip/ip_module_state.h"

namespace qor_pos_ip {

ModuleState& module_state() {
    // Built on first call; threads racing here get the same object.
    static ModuleState* const state = new ModuleState;
    return *state;
}

std::atomic<bool> is_cancelled{false};

std::atomic<SocketHandle> accepted_fd{NO_SOCKET};
std::atomic<SocketHandle> server_fd{NO_SOCKET};
std::atomic<SocketHandle> client_fd{NO_SOCKET};

}  // namespace qor_pos_ip
