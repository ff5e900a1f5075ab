#include "usb/usb_drain.h"

#include <algorithm>
#include <vector>

#include "usb/usb_job.h"
#include "usb/usb_read_limits.h"

namespace qor_pos_usb {

DrainEnd drain_stale_input(std::chrono::milliseconds bound, const std::function<bool()>& stop, std::string* taken) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    std::vector<std::uint8_t> scratch;
    for (;;) {
        std::shared_ptr<SerialLine> port = usb_job().current_serial_port();
        if (!port) return DrainEnd::quiet;
        try {
            // A window only watches the line, and what has come is read at
            // once: a read of a full chunk would wait out the byte times of
            // the whole chunk, and the drain would notice a stop later.
            if (!port->wait_readable()) return stop() ? DrainEnd::stopped : DrainEnd::quiet;
            scratch.clear();
            // At least one byte: on a line that hung up the read then fails
            // instead of returning nothing at once, over and over.
            const std::size_t waiting = std::min(std::max<std::size_t>(port->available(), 1), read_chunk_bytes);
            if (port->read(scratch, waiting) == 0) return DrainEnd::read_failed;  // readable, yet nothing
            if (taken && taken->size() < qor_pos_reply::REPLY_SIZE_CAP) {
                const std::size_t kept = std::min(scratch.size(), qor_pos_reply::REPLY_SIZE_CAP - taken->size());
                taken->append(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(kept));
            }
        } catch (...) {
            return DrainEnd::read_failed;
        }
        if (stop()) return DrainEnd::stopped;
        if (std::chrono::steady_clock::now() >= give_up) return DrainEnd::bound;
    }
}

}  // namespace qor_pos_usb

void read_left_over_data_to_clear_buffer() {
    qor_pos_usb::UsbJob& job = qor_pos_usb::usb_job();
    qor_pos_usb::drain_stale_input(qor_pos_usb::drain_bound, [&job] { return job.send_cancel_requested(); });
}
