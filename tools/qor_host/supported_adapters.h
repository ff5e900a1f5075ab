#pragma once
// The USB-to-serial adapters the library talks to, as the port listing names
// them in a hardware id ("USB VID:PID=vvvv:pppp", lower-case hexadecimal).

#include <string>

namespace qor_host {

bool is_supported_adapter(const std::string& hardware_id);

}  // namespace qor_host
