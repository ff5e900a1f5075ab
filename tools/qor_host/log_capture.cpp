/*
 * Reads back what the library wrote to its log files during one run. mark records the size of the
 * log files present, and texts later reads from those sizes on, so mark must come before the calls
 * whose lines are wanted. cause_lines then keeps the texts that name a call and its reason. If no
 * directory could be made, the list of texts is just empty.
 */
#include "log_capture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qor_host {
namespace {

namespace fs = std::filesystem;

bool is_log_file(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.rfind("QOR-POS-LOG-", 0) == 0 && path.extension() == ".txt";
}

std::vector<fs::path> log_files(const std::string& directory) {
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code forms keep a missing or unreadable directory from throwing; the files found
    // up to then are returned.
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
        if (is_log_file(entry->path())) files.push_back(entry->path());
    }
    std::sort(files.begin(), files.end());  // the names sort by their hour
    return files;
}

// "YYYY-MM-DD HH:MM:SS: " in front of every logged text.
bool has_stamp(const std::string& line) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd: ";
    // sizeof counts the closing null, so the shape is 21 characters long, the same 21 that texts
    // cuts off each line.
    if (line.size() < sizeof kShape - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
}

}  // namespace

LogCapture::LogCapture(const std::string& directory) : directory_(directory) {
    if (!directory_.empty()) return;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qor_host-log.XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so pattern holds the real name afterwards. On
    // failure directory_ stays empty.
    if (mkdtemp(pattern.data()) != nullptr) {
        directory_ = pattern;
        temporary_ = true;
    }
}

LogCapture::~LogCapture() {
    if (!temporary_) return;
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

void LogCapture::mark() {
    sizes_.clear();
    for (const fs::path& file : log_files(directory_)) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        if (!error) sizes_[file.string()] = size;
    }
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> found;
    if (directory_.empty()) return found;
    for (const fs::path& file : log_files(directory_)) {
        std::ifstream in(file, std::ios::binary);
        const auto known = sizes_.find(file.string());
        // A file that mark did not record is read from its start.
        if (known != sizes_.end()) in.seekg(static_cast<std::streamoff>(known->second));
        std::string line;
        while (std::getline(in, line)) {
            if (has_stamp(line)) found.push_back(line.substr(21));
        }
    }
    return found;
}

std::vector<std::string> cause_lines(const std::vector<std::string>& texts) {
    std::vector<std::string> causes;
    for (const std::string& text : texts) {
        std::size_t name = 0;
        while (name < text.size() && (std::isalnum(static_cast<unsigned char>(text[name])) != 0 || text[name] == '_'))
            ++name;
        // 'connect(): Connection refused' has a name of 7 characters followed by '(): ' and
        // passes. 'connect(): ' with no reason after it is dropped.
        if (name > 0 && text.compare(name, 4, "(): ") == 0 && text.size() > name + 4) causes.push_back(text);
    }
    return causes;
}

}  // namespace qor_host
