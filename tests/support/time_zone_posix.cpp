/*
 * Changes TZ for the whole process, then has tzset read it again.
 */
#include <cstdlib>
#include <ctime>

#include "time_zone.h"

namespace qor_test {

void use_time_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

void use_system_time_zone() {
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace qor_test
