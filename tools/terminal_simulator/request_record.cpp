#include "request_record.h"

#include <chrono>

#include "simulator_messages.h"

namespace qor_sim {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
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
    for (const auto& time : {std::make_pair("connected_ms", exchange.connected_ms),
                             std::make_pair("replied_ms", exchange.replied_ms),
                             std::make_pair("closed_ms", exchange.closed_ms)}) {
        if (time.second != 0) line += std::string(",\"") + time.first + "\":" + std::to_string(time.second);
    }
    if (!exchange.closed_by.empty()) line += ",\"closed_by\":\"" + exchange.closed_by + "\"";
    line += ",\"outcome\":\"" + exchange.outcome + "\"";
    if (!exchange.reply.empty()) line += ",\"reply\":" + json_string(exchange.reply);
    return line + "}";
}

RecordFile::RecordFile(const std::string& path) : path(path) {
    if (!path.empty()) file.open(path, std::ios::out | std::ios::app | std::ios::binary);
}

void RecordFile::write(const Exchange& exchange) {
    if (path.empty()) return;
    const std::string line = record_line(exchange) + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    file << line;
    file.flush();  // a line is there to read as soon as the request is done
}

}  // namespace qor_sim
