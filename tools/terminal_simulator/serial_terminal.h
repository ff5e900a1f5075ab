#pragma once
// A payment terminal stand-in on a serial line (in practice the master side
// of a pseudo-terminal): reads each signed request, which ends when the line
// has been quiet for --quiet-ms, checks its signature and writes the reply the
// mode asks for: in one piece, in pieces with gaps (chunked), in two halves
// with a pause between them (pause), after --late-ms (late), or twice, the
// second time --late-ms after the first (twice). A serial line
// has no reply connection: one answer is written at a time.

#include <cstddef>
#include <ostream>
#include <string>

#include "request_record.h"
#include "simulator_options.h"

namespace qor_sim {

class SerialTerminal {
public:
    // `line` is a non-blocking descriptor of the line, owned by the caller;
    // `line_name` names it in the log and the record. `record`, when given,
    // gets a line for each request and must outlive the terminal.
    SerialTerminal(Options options, std::ostream& log, int line, std::string line_name, RecordFile* record = nullptr);

    // Serves requests until `stop` (a descriptor the caller owns, not read
    // here) becomes readable: returns true then. Returns false when the line
    // fails. A reply under way when `stop` fires is abandoned; the bytes of a
    // request being received are kept for the next call.
    bool serve(int stop);

private:
    void answer(const std::string& frame, int stop);
    // Writes the reply as the mode says; returns the outcome.
    const char* deliver(Exchange& exchange, int stop);
    // Writes all of the bytes, false when stopped or the line failed.
    bool write_all(const std::string& bytes, int stop);
    // Sleeps, false when stopped first.
    bool pause(int milliseconds, int stop) const;
    void say(const std::string& line) const;

    const Options options;
    std::ostream& log;
    const int line;
    const std::string line_name;
    RecordFile* const record;
    std::string pending;       // the request received so far
    std::size_t answered = 0;  // requests received so far
};

}  // namespace qor_sim
