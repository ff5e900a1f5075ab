#include "modem_ioctl_recorder.h"

#include <mutex>

#include "modem_lines_shim.h"

namespace usb_test {

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<ModemCall> calls;
};

Recorder& recorder() {
    static Recorder* const instance = new Recorder;  // outlives every late ioctl
    return *instance;
}

void record(unsigned long request, int bits) {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    recorder().calls.push_back({request, bits});
}

// Before main(), so before the first request: the lines start all low.
const bool installed = [] {
    qor_modem_lines_reset(0);
    qor_modem_lines_observer = record;
    return true;
}();

}  // namespace

std::vector<ModemCall> modem_calls() {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    return recorder().calls;
}

void clear_modem_calls() {
    // Not under the recorder's lock: the shim calls record() under its own.
    qor_modem_lines_reset(0);
    std::lock_guard<std::mutex> lock(recorder().mutex);
    recorder().calls.clear();
}

}  // namespace usb_test
