// The log directory, the log sink every connector writes through, and
// the two exports that switch logging on and off.
//
// One form of the directory name serves the check, the creation and the file
// path alike: its UTF-8 encoding, so a name such as "journal-café" is one
// directory on disk whatever step looks at it.

#include <filesystem>
#include <system_error>

#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"
#include "foundation/platform.h"
#include "foundation/qor_pos_sdk_util.h"
#include "foundation/wide_path.h"
#include "qor_pos_sdk.h"

namespace qor_pos_sdk_binding {

namespace fs = std::filesystem;

bool to_utf8_path(const wchar_t* text, std::string& out) {
    std::filesystem::path path;
    const bool valid = qor_pos_sdk_util::path_from_wide(text, path);
    out = valid ? path.u8string() : std::string();
    return valid;
}

namespace {

// Makes each missing directory of the path, 0750 less the umask. A directory
// another thread made at the same moment is no failure.
bool make_directories(const fs::path& path) {
    fs::path partial;
    for (const fs::path& part : path) {
        partial /= part;
        if (!qor_platform::make_directory(partial)) break;
    }
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// Null when the directory exists or was made; otherwise why it is unusable.
// name receives its UTF-8 form.
const char* directory_problem(const wchar_t* directory, std::string& name) {
    if (directory == nullptr || directory[0] == L'\0' || !to_utf8_path(directory, name)) {
        return "Invalid directory path";
    }
    const fs::path path = fs::u8path(name);
    std::error_code ignored;
    const fs::file_status status = fs::status(path, ignored);
    if (fs::status_known(status) && fs::exists(status)) {
        if (fs::is_directory(status)) return nullptr;
        return "The path you provide is not a directory";
    }
    if (make_directories(path)) return nullptr;
    return "Unable to create a directory";
}

}  // namespace

int ensure_directory_exist(const wchar_t* directory) {
    std::string name;
    const char* problem = directory_problem(directory, name);
    if (problem == nullptr) return 0;
    save_error_code(LOG_DIRECTORY_ERROR, problem);
    return -1;
}

int set_log_directory(const wchar_t* directory) {
    if (ensure_directory_exist(directory) != 0) {
        save_error_code(LOG_DIRECTORY_ERROR, "Invalid log directory path");
        return -1;
    }
    std::string name;
    to_utf8_path(directory, name);
    // Found now rather than by lines silently lost later; reported with the
    // same message as every other unusable directory, which callers compare.
    if (!qor_platform::can_write_into(fs::u8path(name))) {
        save_error_code(LOG_DIRECTORY_ERROR, "Invalid log directory path");
        return -1;
    }
    WideText copy;
    try {
        copy = copy_wchar(directory);
    } catch (const std::bad_alloc&) {
        // reported below
    }
    std::lock_guard<std::mutex> lock(binding_state_mutex());
    binding_state().g_log_file_dir = copy;
    if (!copy) {
        save_error_code_locked(binding_state(), ALLOCATION_ERROR, "Failed to allocate memory for log file");
        return -1;
    }
    return 0;
}

void detach_logging() {
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        binding_state().g_log_file_dir.reset();
    }
    for (const auto& connector : all_connectors()) connector->remove_log_callback();
}

}  // namespace qor_pos_sdk_binding

namespace qor {

// NOLINTNEXTLINE(performance-unnecessary-value-param): the callable type passes it by value
void on_logging(std::string text) {
    using namespace qor_pos_sdk_binding;
    try {
        // The path is copied under the lock and written outside it, so the
        // host may set or remove the directory while worker threads log.
        WideText directory;
        {
            std::lock_guard<std::mutex> lock(binding_state_mutex());
            directory = binding_state().g_log_file_dir;
        }
        if (!directory) return;
        // Checked before every line: a directory removed meanwhile is made
        // again. One that cannot be made loses the line and records nothing,
        // so the outcome the host reads stays the terminal's.
        std::string path;
        if (directory_problem(directory.get(), path) != nullptr) return;
        qor_pos_sdk_util::log_in_directory(path, text);
    } catch (...) {
        // Out of memory while forming the line: it is lost, as a failed write is.
    }
}

}  // namespace qor

using namespace qor_pos_sdk_binding;

int QOR_SetLogDirectoryPath(const wchar_t* directory) {
    return guard_export(-1, [directory] {
        if (set_log_directory(directory) != 0) return -1;
        const auto connectors = all_connectors();
        if (connectors.empty()) {
            save_error_code(NULL_CONNECTOR_ERROR, "The PosUsbConnector or PosIpConnector object is NULL");
            return -1;
        }
        for (const auto& connector : connectors) connector->set_log_callback(qor::LogCallback(&qor::on_logging));
        return 0;
    });
}

int QOR_RemoveLogDirectoryPath(void) {
    return guard_export(-1, [] {
        detach_logging();
        return 0;
    });
}
