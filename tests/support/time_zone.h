#pragma once
// Sets the process's time zone (the TZ variable, then reloads it), or goes
// back to the system's zone; one file per platform.

namespace qor_test {

void use_time_zone(const char* zone);
void use_system_time_zone();

}  // namespace qor_test
