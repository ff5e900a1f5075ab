#include "request_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "simulator_messages.h"

namespace qor_sim {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string record_line(const Exchange& exchange) {
    std::string line = "{\"n\":" + std::to_string(exchange.number) +
                       ",\"received_ms\":" + std::to_string(exchange.received_ms) +
                       ",\"peer\":" + json_string(exchange.peer) + ",\"mode\":\"" + mode_name(exchange.mode) +
                       "\",\"request\":" + json_string(exchange.request) + ",\"signature\":\"" +
                       (exchange.signature_valid ? "valid" : "invalid") + "\"";
    if (!exchange.reference.empty()) line += ",\"reference\":" + exchange.reference;
    if (!exchange.status.empty()) line += ",\"status\":\"" + exchange.status + "\"";
    line += std::string(",\"late\":") + (exchange.mode == Mode::late ? "true" : "false");
    line += ",\"attempts\":" + std::to_string(exchange.attempts);
    for (const auto& time :
         {std::make_pair("connected_ms", exchange.connected_ms), std::make_pair("replied_ms", exchange.replied_ms),
          std::make_pair("closed_ms", exchange.closed_ms)}) {
        if (time.second != 0) line += std::string(",\"") + time.first + "\":" + std::to_string(time.second);
    }
    if (!exchange.closed_by.empty()) line += ",\"closed_by\":\"" + exchange.closed_by + "\"";
    line += ",\"outcome\":\"" + exchange.outcome + "\"";
    if (!exchange.again_outcome.empty()) {
        line += ",\"again_outcome\":\"" + exchange.again_outcome + "\"";
        if (exchange.again_ms != 0) line += ",\"again_ms\":" + std::to_string(exchange.again_ms);
    }
    if (!exchange.reply.empty()) line += ",\"reply\":" + json_string(exchange.reply);
    return line + "}";
}

RecordFile::RecordFile(const std::string& path) : path(path) {
    if (!path.empty()) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

RecordFile::~RecordFile() {
    if (fd >= 0) ::close(fd);
}

void RecordFile::write(const Exchange& exchange) {
    if (fd < 0) return;
    const std::string line = record_line(exchange) + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t count = ::write(fd, line.data() + done, line.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;  // a full disk loses the line, not the terminal
        done += static_cast<std::size_t>(count);
    }
}

}  // namespace qor_sim
