#include "serial_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "request_members.h"
#include "simulator_messages.h"

namespace qor_sim {

namespace {

// In bytes: 1048576. A request of exactly this size is still kept.
constexpr std::size_t MAX_FRAME = 1 << 20;

// poll reports a hang-up or an error without being asked; counting them as readable lets the
// following read return the actual failure.
bool readable(const pollfd& entry) { return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

}  // namespace

SerialTerminal::SerialTerminal(Options options, std::ostream& log, int line, std::string line_name, RecordFile* record)
    : options(std::move(options)), log(log), line(line), line_name(std::move(line_name)), record(record) {}

bool SerialTerminal::serve(int stop) {
    char buffer[4096];
    for (;;) {
        // The stop comes first and is tested before the line, so a stop leaves the bytes in
        // pending untouched. With nothing pending the poll has no time limit, so a time-out always
        // means that a request has ended.
        pollfd entries[2] = {{stop, POLLIN, 0}, {line, POLLIN, 0}};
        // Once a request has begun, a quiet line ends it.
        const int ready = ::poll(entries, 2, pending.empty() ? -1 : options.quiet_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll: ") + std::strerror(errno));
            return false;
        }
        if (readable(entries[0])) return true;
        if (ready == 0) {
            std::string frame;
            // Empties pending before answering, so bytes that arrive meanwhile start a new
            // request.
            frame.swap(pending);
            answer(frame, stop);
            continue;
        }
        const ssize_t count = ::read(line, buffer, sizeof buffer);
        // The descriptor is non-blocking, so EAGAIN only means that there is nothing to read yet.
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) {
            say("reading " + line_name + " failed: " + (count == 0 ? "end of file" : std::strerror(errno)));
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        if (pending.size() > MAX_FRAME) {
            say("dropping a request of more than " + std::to_string(MAX_FRAME) + " bytes");
            pending.clear();
        }
    }
}

void SerialTerminal::answer(const std::string& frame, int stop) {
    const CheckedRequest checked = check_request(frame, options.key);
    Exchange exchange;
    exchange.number = ++answered;
    exchange.peer = line_name;
    exchange.frame = frame;
    exchange.received_ms = now_ms();
    exchange.request = checked.request;
    exchange.signature_valid = checked.signature_valid;
    (void)find_reference(checked.request, exchange.reference);
    exchange.mode = mode_for(options, exchange.number);
    say("received on " + line_name + ": " + frame +
        (checked.signature_valid ? " (signature valid)" : " (signature INVALID)"));
    if (exchange.mode == Mode::never) {
        say("not answering (mode never)");
        exchange.outcome = outcome::NOT_ANSWERED;
    } else {
        exchange.reply = reply_for(exchange.mode, checked, options);
        if (replies_with_decision(exchange.mode)) exchange.status = decision_for(checked, options);
        exchange.outcome = deliver(exchange, stop);
        if (exchange.mode == Mode::twice && exchange.outcome == outcome::REPLIED) {
            exchange.again_outcome = outcome::STOPPED;
            if (pause(options.late_ms, stop)) {
                exchange.again_outcome = write_all(exchange.reply, stop) ? outcome::REPLIED : outcome::FAILED;
                if (exchange.again_outcome == outcome::REPLIED) {
                    exchange.again_ms = now_ms();
                    say("sent on " + line_name + " again: " + exchange.reply);
                }
            }
        }
    }
    if (record != nullptr) record->write(exchange);
}

const char* SerialTerminal::deliver(Exchange& exchange, int stop) {
    const bool late = exchange.mode == Mode::late;
    if (!pause(options.delay_ms + (late ? options.late_ms : 0), stop)) return outcome::STOPPED;
    const std::string& reply = exchange.reply;
    // Pieces less than the library's 300 ms quiet window apart arrive as one reply.
    const Pieces pieces = pieces_for(exchange.mode, reply, options);
    for (std::size_t offset = 0; offset < reply.size(); offset += pieces.size) {
        if (offset > 0 && !pause(pieces.gap_ms, stop)) return outcome::STOPPED;
        const std::string part = reply.substr(offset, pieces.size);
        if (!write_all(part, stop)) return outcome::FAILED;
        say("sent on " + line_name + ": " + part);
    }
    exchange.replied_ms = now_ms();
    return outcome::REPLIED;
}

bool SerialTerminal::write_all(const std::string& bytes, int stop) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes; done keeps the place for the next turn.
        const ssize_t count = ::write(line, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN) {
            say("writing to " + line_name + " failed: " + std::strerror(errno));
            return false;
        }
        // The line is full until the host reads: wait for room or the stop.
        pollfd entries[2] = {{stop, POLLIN, 0}, {line, POLLOUT, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) return false;
        // The stop is looked at only when the line would not take more, so a reply that fits at
        // once is written whole.
        if (readable(entries[0])) return false;
    }
    return true;
}

// Works towards a fixed deadline, so a poll interrupted by a signal goes on for the remaining time
// only. With 0 milliseconds it returns true without looking at the stop.
bool SerialTerminal::pause(int milliseconds, int stop) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        pollfd entry{stop, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) > 0) return false;
    }
}

// std::endl flushes, so each line shows at once.
void SerialTerminal::say(const std::string& text) const { log << "[simulator] " << text << std::endl; }

}  // namespace qor_sim
