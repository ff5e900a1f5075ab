#pragma once
// An output stream whose every finished line goes to a LineRecorder, for
// code that logs to a std::ostream on its own thread: the test waits for the
// line it means instead of for some time.

#include <ostream>
#include <streambuf>
#include <string>

#include "log_recorder.h"

namespace qor_test {

namespace detail {

// Collects characters up to a line end, then hands the line over. Used by
// one writing thread at a time, as a stream is.
class LineBuffer : public std::streambuf {
public:
    explicit LineBuffer(LineRecorder& lines) : lines(lines) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        if (traits_type::to_char_type(ch) == '\n') {
            lines.add(std::move(pending));
            pending.clear();
        } else {
            pending += traits_type::to_char_type(ch);
        }
        return ch;
    }

private:
    LineRecorder& lines;
    std::string pending;
};

// Holds the buffer, so that it is built before the stream that uses it.
struct LineBufferHolder {
    explicit LineBufferHolder(LineRecorder& lines) : buffer(lines) {}
    LineBuffer buffer;
};

}  // namespace detail

class RecordingStream : private detail::LineBufferHolder, public std::ostream {
public:
    explicit RecordingStream(LineRecorder& lines) : detail::LineBufferHolder(lines), std::ostream(&buffer) {}
};

}  // namespace qor_test
