#pragma once
// One request and what the simulator did with it, and the record file that
// keeps one JSON line per request (--record), so that a till's own records
// can be checked against what the terminal did.

#include <cstdint>
#include <mutex>
#include <string>

#include "simulator_options.h"

namespace qor_sim {

// How an answer ended, as the record names it.
namespace outcome {
inline constexpr char REPLIED[] = "replied";            // the whole reply was written
inline constexpr char CONNECTED[] = "connected";        // connected without data (close-without-data, silent)
inline constexpr char REFUSED[] = "refused";            // no try of the reply port was taken
inline constexpr char NOT_ANSWERED[] = "not-answered";  // mode never, or an incomplete request
inline constexpr char FAILED[] = "failed";              // writing the reply failed part way
inline constexpr char STOPPED[] = "stopped";            // the simulator stopped before the answer ended
}  // namespace outcome

struct Exchange {
    std::size_t number = 0;  // 1 for the first request
    std::string peer;        // the sender's address (or the serial line's name)
    std::string frame;       // every byte received on the request connection
    std::string request;     // the frame without "@" and the hash
    bool signature_valid = false;
    std::string reference;  // the request's "reference" as written, quotes included; empty: none
    Mode mode = Mode::normal;
    std::string status;            // the reply's decision (APPROVED, DECLINED, REJECTED); empty
                                   // for the replies without one
    std::string reply;             // what was (or was to be) written on the reply connection
    bool reply_connected = false;  // the sender's reply port was reached
    int attempts = 0;              // tries of the reply port
    std::string outcome;           // one of the `outcome` names once finished
    std::string closed_by;         // keep-open and silent: "till" or "terminal"
    std::string again_outcome;     // twice: how the second copy of the reply ended
    std::int64_t again_ms = 0;     // twice: when the second copy was written whole
    // Milliseconds since the Unix epoch; 0 when it did not happen.
    std::int64_t received_ms = 0;   // the request was complete
    std::int64_t connected_ms = 0;  // the reply connection was made
    std::int64_t replied_ms = 0;    // the last byte of the reply was written
    std::int64_t closed_ms = 0;     // the reply connection was closed
    bool finished = false;          // the answer is over (written and closed, or given up)
};

// Milliseconds since the Unix epoch, as the record writes times.
std::int64_t now_ms();

// The exchange as one line of JSON, without the line end.
std::string record_line(const Exchange& exchange);

// Appends lines to the record file, each with one write of its own (so it
// is there to read at once, and whole); safe to use from several threads.
// The file is not inherited by the USB mode's host command.
class RecordFile {
public:
    // Opens `path` for appending, creating it; an empty path records nothing.
    explicit RecordFile(const std::string& path);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    // False when the file could not be opened (errno says why).
    bool ok() const { return path.empty() || fd >= 0; }
    void write(const Exchange& exchange);

private:
    const std::string path;
    std::mutex mutex;  // one line after the other
    int fd = -1;
};

}  // namespace qor_sim
