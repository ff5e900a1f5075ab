#include <cstdlib>
#include <ctime>

#include "time_zone.h"

namespace qor_test {

void use_time_zone(const char* zone) {
    ::_putenv_s("TZ", zone);
    ::_tzset();
}

void use_system_time_zone() {
    ::_putenv_s("TZ", "");  // an empty value removes the variable
    ::_tzset();
}

}  // namespace qor_test
