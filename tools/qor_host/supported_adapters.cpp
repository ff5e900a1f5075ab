/*
 * Recognises a supported adapter by finding a listed VID:PID text anywhere in the hardware id, so
 * text around it does no harm.
 */
#include "supported_adapters.h"

namespace qor_host {

bool is_supported_adapter(const std::string& hardware_id) {
    static const char* const kIds[] = {
        "USB VID:PID=067b:2303", "USB VID:PID=067b:23a3", "USB VID:PID=05c6:9025",
        "USB VID:PID=05c6:90dc", "USB VID:PID=05c6:90db",
    };
    for (const char* id : kIds) {
        if (hardware_id.find(id) != std::string::npos) return true;
    }
    return false;
}

}  // namespace qor_host
