#pragma once
// The library's log lines of one run, read back so that a failure can be
// shown with the cause the library logged for it (the device's or the
// system's reason is logged, not stored in the error message).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qor_host {

class LogCapture {
public:
    // `directory` is the one given with --log-dir; when it is empty a private
    // temporary directory is made instead and removed again at the end.
    explicit LogCapture(const std::string& directory);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // What to hand to QOR_SetLogDirectoryPath; empty when none could be made.
    const std::string& directory() const { return directory_; }
    bool is_temporary() const { return temporary_; }
    // Remembers how far each log file goes now: what is already in a given
    // directory belongs to earlier runs.
    void mark();
    // The texts logged since mark(), time stamps taken off, in file order.
    std::vector<std::string> texts() const;

private:
    std::string directory_;
    bool temporary_ = false;
    std::map<std::string, std::uintmax_t> sizes_;
};

// The cause lines among logged texts: "<call>(): <reason>", for instance
// "connect(): Connection refused".
std::vector<std::string> cause_lines(const std::vector<std::string>& texts);

}  // namespace qor_host
