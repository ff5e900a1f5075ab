/*
 * The thread in run() takes a request from accept through read_frame() to serve(), which claims a
 * slot in history and starts answer() on another thread. That thread works on its own copy of the
 * Exchange, passes it through connect_reply() and deliver(), and publishes each step with update()
 * until finish() marks it done. The mutex guards history and the mode chooser, and the condition
 * variable wakes callers waiting on the exchanges. stop() sets a flag and makes wake_fd readable;
 * each poll here watches that descriptor, so waits end early. start() has to succeed before run()
 * is called.
 */
#include "terminal_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "listen_addresses.h"
#include "request_members.h"

namespace qor_sim {

namespace {

// 1048576 bytes. read_frame() compares after appending, so a frame of exactly this size passes and
// one byte more is given up.
constexpr std::size_t MAX_FRAME = 1 << 20;
// Bounds the whole frame, not each read: a sender that trickles bytes does not extend it.
constexpr int REQUEST_READ_LIMIT_MS = 10000;
constexpr int RETRY_GAP_MS = 50;

// Any family other than AF_INET is read as IPv6. The result is "?" when the address cannot be put
// into text.
std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* host = address.ss_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
    if (inet_ntop(address.ss_family, host, text, sizeof text) == nullptr) return "?";
    // Written as the library takes it (IPv6 as eight groups), as in the
    // "listening on" line.
    const std::string form = library_form(text);
    return form.empty() ? std::string(text) : form;
}

// The length has to fit the family in use; sizeof(sockaddr_storage) would be larger than either
// address.
socklen_t address_length(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void set_port(sockaddr_storage& address, std::uint16_t port) {
    // The port sits in a different struct for each family, so ss_family must be set before this is
    // called. htons puts it in network order: 9002 (0x232A) is stored as the bytes 23 2A.
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    }
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as "wait forever". The cast drops
    // fractions, so 0.9 ms left also counts as expired.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// The inner "options" is the parameter, which is moved from; after this only the member may be
// read. A failed eventfd leaves wake_fd at -1, which start() reports.
TerminalSimulator::TerminalSimulator(Options options, std::ostream& log)
    : options(std::move(options)), log(log), wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// run() must have returned by now, because its thread and the answers poll these descriptors.
TerminalSimulator::~TerminalSimulator() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
}

bool TerminalSimulator::start(std::string& error) {
    if (wake_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    sockaddr_storage address{};
    // The family is found by trying each parser in turn; inet_pton returns 1 only for a
    // well-formed numeric address, so a host name ends in the error below.
    if (inet_pton(AF_INET, options.listen_address.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
        address.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, options.listen_address.c_str(),
                         &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) == 1) {
        address.ss_family = AF_INET6;
    } else {
        error = "not an IPv4 or IPv6 address: " + options.listen_address;
        return false;
    }
    set_port(address, options.request_port);
    listen_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted simulator bind the port while connections of the previous run are still in
    // TIME_WAIT.
    const int reuse = 1;
    (void)setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), address_length(address)) != 0 ||
        ::listen(listen_fd, 8) != 0) {
        // The text is built before close(), which could overwrite errno.
        error = "cannot listen on " + options.listen_address + ":" + std::to_string(options.request_port) + ": " +
                std::strerror(errno);
        ::close(listen_fd);
        // Back to -1 so that the destructor does not close the same number again, when it may
        // belong to another descriptor.
        listen_fd = -1;
        return false;
    }
    socklen_t own_length = sizeof own_address;
    // On failure the family becomes 0, which matches no target, so connect_reply() skips its bind
    // and the kernel picks the source address.
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&own_address), &own_length) != 0) own_address = {};
    record_file = std::make_unique<RecordFile>(options.record_path);
    if (!record_file->ok()) {
        error = "cannot open the record file " + options.record_path + ": " + std::strerror(errno);
        ::close(listen_fd);
        listen_fd = -1;
        return false;
    }
    say("mode " + mode_names(options) + ", key \"" + options.key + "\"" +
        (options.record_path.empty() ? "" : ", recording to " + options.record_path));
    return true;
}

void TerminalSimulator::stop() {
    // The flag is set before the wake-up, so a thread woken by wake_fd finds it set. Nobody reads
    // the eventfd, so it stays readable and ends later polls as well as the current ones.
    stopping = true;
    (void)eventfd_write(wake_fd, 1);
}

void TerminalSimulator::choose_modes_with(ModeChooser chooser) {
    std::lock_guard<std::mutex> lock(mutex);
    choose_mode = std::move(chooser);
}

void TerminalSimulator::run() {
    serve_requests();
    // These futures come from std::async, whose futures block in their destructor until the thread
    // ends.
    answers.clear();  // waits for each answer under way
}

void TerminalSimulator::serve_requests() {
    while (!stopping) {
        // There is no timeout: only a connection, stop() or a signal ends this wait.
        pollfd entries[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll: ") + std::strerror(errno));
            return;
        }
        // Checked before accepting, so a connection that arrives together with stop() is not
        // served.
        if (stopping) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int connection = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (connection < 0) continue;
        serve(connection, peer);
        // Drops the answers that have ended, so the list does not grow with each request. The zero
        // wait only asks for the state; erasing a ready future does not hold up the loop.
        answers.remove_if([](const std::future<void>& answer) {
            return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        // One accepted connection is enough, even if its frame was incomplete; run() still waits
        // for its answer.
        if (options.once) return;
    }
}

// The frame has no length or end mark that is looked at here: the sender's close ends it, so a
// connection closed without data gives an empty frame and true. False means the time limit, the
// size limit or stop(); what was read until then stays in frame.
bool TerminalSimulator::read_frame(int connection, std::string& frame) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_READ_LIMIT_MS);
    char buffer[4096];
    for (;;) {
        pollfd entries[2] = {{connection, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int left = remaining_ms(deadline);
        const int ready = left > 0 ? ::poll(entries, 2, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || stopping) return false;
        // wake_fd becomes readable only after stopping is set, so past the check above it is the
        // connection that is ready and this read does not block.
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return true;  // the sender closed: the frame is complete
        frame.append(buffer, static_cast<std::size_t>(count));
        if (frame.size() > MAX_FRAME) return false;
    }
}

void TerminalSimulator::serve(int connection, const sockaddr_storage& peer) {
    Exchange exchange;
    exchange.peer = address_text(peer);
    // An incomplete frame is still checked, numbered and recorded below; it only gets no answer.
    const bool complete = read_frame(connection, exchange.frame);
    ::close(connection);
    exchange.received_ms = now_ms();
    const CheckedRequest checked = check_request(exchange.frame, options.key);
    exchange.request = checked.request;
    exchange.signature_valid = checked.signature_valid;
    (void)find_reference(checked.request, exchange.reference);
    std::size_t index = 0;
    ModeChooser chooser;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The slot is taken by push_back further down, and the lock can be released in between
        // because no other thread changes the size.
        index = history.size();  // only this thread adds to the history
        chooser = choose_mode;
    }
    // Numbers start at 1 and slots at 0: the third request has number 3 and index 2.
    exchange.number = index + 1;
    // Called unlocked: a chooser may look at the exchanges.
    exchange.mode = chooser ? chooser(exchange.number, checked) : mode_for(options, exchange.number);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Visible from here on, before any outcome is known. A later push_back may move the
        // elements, so the answers keep the index and never a reference.
        history.push_back(exchange);
    }
    say("received from " + exchange.peer + ": " + exchange.frame + (complete ? "" : " (incomplete)") +
        (checked.signature_valid ? " (signature valid)" : " (signature INVALID)"));
    if (!complete || exchange.mode == Mode::never) {
        if (complete) say("not answering (mode never)");
        exchange.outcome = outcome::NOT_ANSWERED;
        finish(exchange, index);
        return;
    }
    exchange.reply = reply_for(exchange.mode, checked, options);
    if (replies_with_decision(exchange.mode)) exchange.status = decision_for(checked, options);
    // Must come before the thread starts: from then on answer() writes this slot, and an update
    // from here could overwrite its newer state.
    update(exchange, index);
    try {
        // The exchange and peer are captured by value because serve() returns while the answer is
        // still running.
        answers.push_back(
            std::async(std::launch::async, [this, exchange, index, peer] { answer(exchange, index, peer); }));
    } catch (const std::system_error& failure) {
        // No thread to be had: answer here, holding the next request back.
        say(std::string("answering in line: ") + failure.what());
        answer(exchange, index, peer);
    }
}

void TerminalSimulator::answer(Exchange exchange, std::size_t index, sockaddr_storage peer) {
    const bool late = exchange.mode == Mode::late;
    // A late answer waits for both times: with delay_ms 200 and late_ms 5000 it connects after
    // 5200 ms.
    if (!pause(options.delay_ms + (late ? options.late_ms : 0))) {
        exchange.outcome = outcome::STOPPED;
        finish(exchange, index);
        return;
    }
    const int reply = connect_reply(peer, exchange, index, late);
    if (reply < 0) {
        // connect_reply() gives -1 both when stopped and when out of tries; the flag tells the two
        // apart.
        exchange.outcome = stopping ? outcome::STOPPED : outcome::REFUSED;
        say("could not connect to " + endpoint_text(exchange.peer, options.reply_port) +
            (late ? " for the late answer to request " + std::to_string(exchange.number) : std::string()));
        finish(exchange, index);
        return;
    }
    exchange.reply_connected = true;
    exchange.connected_ms = now_ms();
    // Published before delivering, so that a waiting caller can see the connection while it is
    // still held open.
    update(exchange, index);
    exchange.outcome = deliver(reply, exchange);
    ::close(reply);
    exchange.closed_ms = now_ms();
    // Only a completely sent first reply is repeated. The second result goes into a field of its
    // own and leaves the first outcome as it is.
    if (exchange.mode == Mode::twice && exchange.outcome == outcome::REPLIED) {
        exchange.again_outcome = answer_again(peer, exchange, index);
    }
    finish(exchange, index);
}

// The same reply once more, --late-ms after the first, on a connection of
// its own tried as a late answer's is.
const char* TerminalSimulator::answer_again(const sockaddr_storage& peer, Exchange& exchange, std::size_t index) {
    if (!pause(options.late_ms)) return outcome::STOPPED;
    const int again = connect_reply(peer, exchange, index, true);
    if (again < 0) {
        say("could not connect to " + endpoint_text(exchange.peer, options.reply_port) + " to answer request " +
            std::to_string(exchange.number) + " again");
        return stopping ? outcome::STOPPED : outcome::REFUSED;
    }
    // A piece as long as the reply sends it in one go, with no gap to wait for.
    const char* result = write_reply(again, exchange, {exchange.reply.size(), 0});
    if (std::strcmp(result, outcome::REPLIED) == 0) exchange.again_ms = now_ms();
    ::close(again);
    return result;
}

int TerminalSimulator::connect_reply(const sockaddr_storage& peer, Exchange& exchange, std::size_t index,
                                     bool as_late) {
    sockaddr_storage target = peer;
    // The peer's port is the one it sent the request from, so it is replaced by the port it takes
    // replies on.
    set_port(target, options.reply_port);
    // A late answer tries a number of times, as a terminal whose answer came
    // after the till stopped listening; the others keep trying for a while
    // (a library that is not listening yet refuses).
    const int tries = options.connect_retries + 1;
    const int gap = as_late ? options.retry_gap_ms : RETRY_GAP_MS;
    // Only tries that are not late look at this deadline; late ones are counted. With
    // connect_retries 3 there are 4 tries and 3 gaps between them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.reply_connect_window_ms);
    for (int tried = 1;; ++tried) {
        // Counted and published before the try, so a watcher sees it while connect() is still
        // waiting. The tries of a second answer add to those of the first.
        ++exchange.attempts;
        update(exchange, index);
        const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // Answer from the address we listen on, as a terminal does: the
        // library reads a reply connection only from the address it sent
        // its request to (a simulator on 127.0.0.2 would otherwise answer
        // from 127.0.0.1 and be refused).
        if (own_address.ss_family == target.ss_family) {
            sockaddr_storage own = own_address;
            // The listening port is in use by listen_fd; port 0 lets the kernel choose a free one
            // and keeps only the address.
            set_port(own, 0);
            (void)::bind(fd, reinterpret_cast<const sockaddr*>(&own), address_length(own));
        }
        // On Linux the send timeout also bounds connect(), so a host that does not respond costs
        // about 2 seconds per try. It stays in force for the sends on this connection.
        timeval limit{2, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), address_length(target)) == 0) {
            return fd;
        }
        ::close(fd);
        // Not listening (yet, or any more): try again shortly.
        const bool more = as_late ? tried < tries : remaining_ms(deadline) > 0;
        if (as_late && more) {
            say("late answer to request " + std::to_string(exchange.number) + ": " +
                endpoint_text(exchange.peer, options.reply_port) + " refused try " + std::to_string(tried) + " of " +
                std::to_string(tries));
        }
        // No gap follows the last try, and a stop() during a gap ends the tries at once.
        if (!more || !pause(gap)) return -1;
    }
}

// CONNECTED stands for a connection on which no reply was meant to be sent. closed_by is set only
// in the two modes that hold the connection open.
const char* TerminalSimulator::deliver(int connection, Exchange& exchange) {
    const std::string target = endpoint_text(exchange.peer, options.reply_port);
    if (exchange.mode == Mode::close_without_data) {
        say("connected to " + target + ", closing without data");
        return outcome::CONNECTED;
    }
    if (exchange.mode == Mode::silent) {
        say("connected to " + target + ", staying silent");
        exchange.closed_by = hold_open(connection, options.silent_limit_ms);
        say("closing the silent connection to " + target);
        return outcome::CONNECTED;
    }
    const char* result = write_reply(connection, exchange, pieces_for(exchange.mode, exchange.reply, options));
    // Compared as text, so it does not matter whether equal outcomes share one pointer. A failed
    // or stopped reply gets no replied_ms and is not kept open.
    if (std::strcmp(result, outcome::REPLIED) != 0) return result;
    exchange.replied_ms = now_ms();
    if (exchange.mode == Mode::keep_open) {
        say("keeping the connection to " + target + " open");
        exchange.closed_by = hold_open(connection, options.keep_open_ms);
        say("closing the connection to " + target + " (closed by the " + exchange.closed_by + " first)");
    }
    return outcome::REPLIED;
}

const char* TerminalSimulator::write_reply(int connection, const Exchange& exchange, const Pieces& pieces) const {
    const std::string target = endpoint_text(exchange.peer, options.reply_port);
    const std::string& reply = exchange.reply;
    // A 25-byte reply in pieces of 10 goes out as 10, 10 and 5 bytes, with a gap before the second
    // and third. The piece size must not be 0 for a non-empty reply, or the offset would never
    // advance.
    for (std::size_t offset = 0; offset < reply.size(); offset += pieces.size) {
        if (offset > 0 && !pause(pieces.gap_ms)) return outcome::STOPPED;
        const std::string part = reply.substr(offset, pieces.size);
        // MSG_NOSIGNAL turns a connection closed by the till into an EPIPE error here; otherwise
        // SIGPIPE would end the whole process.
        if (::send(connection, part.data(), part.size(), MSG_NOSIGNAL) < 0) {
            say("sending to " + target + " failed: " + std::strerror(errno));
            return outcome::FAILED;
        }
        say("sent to " + target + ": " + part);
    }
    return outcome::REPLIED;
}

const char* TerminalSimulator::hold_open(int connection, int limit_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char byte;
    for (;;) {
        pollfd entries[2] = {{connection, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int left = remaining_ms(deadline);
        const int ready = left > 0 ? ::poll(entries, 2, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || stopping) return "terminal";
        // Bytes the till sends meanwhile are read and dropped, as unread data would make poll
        // return at once each time. End of stream or a read error counts as the till closing.
        if (::read(connection, &byte, 1) <= 0) return "till";
    }
}

// The time left is worked out anew on each pass, so a signal that interrupts poll does not shorten
// the sleep. Zero milliseconds returns true at once, unless already stopped.
bool TerminalSimulator::pause(int milliseconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopping) {
        const int left = remaining_ms(deadline);
        if (left <= 0) return true;
        pollfd entry{wake_fd, POLLIN, 0};
        (void)::poll(&entry, 1, left);
    }
    return false;
}

void TerminalSimulator::update(const Exchange& exchange, std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces the whole record, which needs a single writer per slot: serve() until the answer
    // starts, then that answer.
    history[index] = exchange;
    changed.notify_all();
}

// The record line is written before the exchange shows as finished, so that
// whoever waits for the one finds the other.
void TerminalSimulator::finish(Exchange& exchange, std::size_t index) {
    if (record_file) record_file->write(exchange);
    exchange.finished = true;
    update(exchange, index);
}

std::vector<Exchange> TerminalSimulator::exchanges() const {
    std::lock_guard<std::mutex> lock(mutex);
    // A copy, so the caller can go through it without the lock while answers continue.
    return history;
}

bool TerminalSimulator::wait_for_finished(std::size_t count, std::chrono::milliseconds bound) const {
    return wait_for(
        [count](const std::vector<Exchange>& exchanges) {
            std::size_t finished = 0;
            for (const auto& exchange : exchanges) finished += exchange.finished ? 1 : 0;
            return finished >= count;
        },
        bound);
}

bool TerminalSimulator::wait_for(const std::function<bool(const std::vector<Exchange>&)>& condition,
                                 std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition runs with the mutex held, so it must not call exchanges() or another member
    // that locks it: that would deadlock. At the time limit the result is what the condition says
    // then.
    return changed.wait_for(lock, bound, [&] { return condition(history); });
}

void TerminalSimulator::say(const std::string& line) const {
    // A mutex apart from the one for history keeps lines from several threads whole, and logging
    // does not hold up the exchanges.
    std::lock_guard<std::mutex> lock(log_mutex);
    log << "[simulator] " << line << std::endl;
}

}  // namespace qor_sim
