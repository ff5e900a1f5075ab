#include "ip/bounded_read.h"

#include <algorithm>
#include <cstring>

namespace qor_pos_ip {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 3072;

// The bytes of a read up to its first NUL byte.
std::size_t kept_length(const char* buffer, std::size_t count) {
    const void* nul = std::memchr(buffer, '\0', count);
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : count;
}

// The wait's bound until the earliest of the deadlines; negative: none.
std::chrono::milliseconds bound_until(std::optional<ReadClock::time_point> deadline) {
    if (!deadline) {
        return std::chrono::milliseconds(-1);
    }
    // Rounded up, so that 0.4 ms left waits 1 ms instead of timing out early. A deadline already
    // past gives 0, since a negative bound would mean waiting without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ReadClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

std::optional<ReadClock::time_point> earliest(std::optional<ReadClock::time_point> a,
                                              std::optional<ReadClock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

bool CheckSoFar::passes(const std::string& so_far) {
    if (so_far.size() != checked_size) {
        checked_size = so_far.size();
        passed = check(so_far);
    }
    return passed;
}

ReadResult read_bounded(SocketHandle connection, const WakeUp& wake, int quiet_limit_ms, ReadOwner& owner) {
    ReadResult result;
    char buffer[READ_BUFFER_SIZE];
    bool peer_done = false;
    const auto quiet_limit = std::chrono::milliseconds(quiet_limit_ms);
    ReadClock::time_point cap_at{};
    ReadClock::time_point quiet_at{};
    // The silence since the last data has been judged not to end the reply:
    // no quiet deadline until more data comes.
    bool silence_judged = false;
    SocketWatch watch(connection, WatchFor::data);
    for (;;) {
        const ReadStop stop = owner.stop(result.text);
        if (stop.at_once) {
            result.end = ReadEnd::stopped;
            break;
        }
        if (peer_done) {
            // Nothing more can come on this connection: sleep until stopped.
            wake.wait();
            wake.drain();
            continue;
        }
        std::optional<ReadClock::time_point> deadline = stop.deadline;
        if (result.data) {
            deadline = earliest(deadline, silence_judged ? cap_at : std::min(quiet_at, cap_at));
        }
        int cause = 0;
        const Wake woke = watch.wait(wake, bound_until(deadline), cause);
        if (woke == Wake::timed_out) {
            const auto now = ReadClock::now();
            if (result.data && now >= cap_at) {
                result.end = ReadEnd::time_cap;
                break;
            }
            if (stop.deadline && now >= *stop.deadline) {
                result.end = ReadEnd::stop_bound;
                break;
            }
            if (result.data && !silence_judged && now >= quiet_at) {
                if (owner.silence_ends(result.text)) {
                    result.end = ReadEnd::quiet;
                    break;
                }
                silence_judged = true;
            }
            continue;
        }
        if (woke == Wake::failed) {
            result.end = ReadEnd::failed;  // take what has come
            break;
        }
        if (woke == Wake::woken) {
            wake.drain();
            continue;
        }
        if (!result.data && !owner.take_first_data()) {
            result.end = ReadEnd::stopped;
            break;
        }
        std::size_t count = 0;
        cause = receive_some(connection, buffer, sizeof buffer, count);
        if (cause != 0 && is_retry(cause)) {
            if (!result.data) owner.first_data_not_taken();
            continue;
        }
        if (count == 0) {
            if (result.data) {
                result.end = ReadEnd::peer_closed;  // the reply is complete
                break;
            }
            owner.first_data_not_taken();
            if (owner.ends_when_closed_before_data()) {
                result.end = ReadEnd::peer_closed;
                break;
            }
            peer_done = true;
            continue;
        }
        const bool first = !result.data;
        const auto now = ReadClock::now();
        if (first) {
            cap_at = now + qor_pos_reply::reply_time_cap();
        }
        quiet_at = now + quiet_limit;
        silence_judged = false;
        std::size_t kept = kept_length(buffer, count);
        const bool over = result.text.size() + kept > qor_pos_reply::REPLY_SIZE_CAP;
        if (over) {
            kept = qor_pos_reply::REPLY_SIZE_CAP - result.text.size();
        }
        result.data = true;
        if (kept > 0 || !over) {
            const std::string piece(buffer, kept);
            result.text += piece;
            owner.taken(piece, first);
        }
        if (over) {
            result.end = ReadEnd::size_cap;
            break;
        }
    }
    return result;
}

std::optional<std::string> cut_line(ReadEnd end) {
    switch (end) {
    case ReadEnd::time_cap: return qor_pos_reply::time_cut_line();
    case ReadEnd::size_cap: return qor_pos_reply::size_cut_line();
    default: return std::nullopt;
    }
}

}  // namespace qor_pos_ip
