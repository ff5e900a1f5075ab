#include "ip/ip_module_state.h"

namespace qor_pos_ip {

ModuleState& module_state() {
    static ModuleState* const state = new ModuleState;
    return *state;
}

}  // namespace qor_pos_ip
