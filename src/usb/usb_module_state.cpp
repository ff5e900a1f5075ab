/*
 * Holds the process-wide job state, built on first call, and two stop flags.
 */
#include "usb/usb_module_state.h"

namespace qor_pos_usb {

ModuleState& module_state() {
    static ModuleState* const state = new ModuleState;
    return *state;
}

std::atomic<bool> is_cancelled{false};
std::atomic<bool> is_released{false};

}  // namespace qor_pos_usb
