// The log directory, the log sink the active connector writes through, and
// the two exports that switch logging on and off.
//
// One form of the directory name serves the check, the creation and the file
// path alike: its UTF-8 encoding, so a name such as "journal-café" is one
// directory on disk whatever step looks at it.

#include <filesystem>
#include <system_error>

#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"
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

int ensure_directory_exist(const wchar_t* directory) {
    std::string name;
    if (directory == nullptr || directory[0] == L'\0' || !to_utf8_path(directory, name)) {
        save_error_code(LOG_DIRECTORY_ERROR, "Invalid directory path");
        return -1;
    }
    const fs::path path = fs::u8path(name);
    std::error_code ignored;
    const fs::file_status status = fs::status(path, ignored);
    if (fs::status_known(status) && fs::exists(status)) {
        if (fs::is_directory(path, ignored)) return 0;
        save_error_code(LOG_DIRECTORY_ERROR, "The path you provide is not a directory");
        return -1;
    }
    if (fs::create_directories(path, ignored)) return 0;
    // Another thread logging at the same moment may have created it first;
    // that is no failure.
    if (fs::is_directory(path, ignored)) return 0;
    save_error_code(LOG_DIRECTORY_ERROR, "Unable to create a directory");
    return -1;
}

int set_log_directory(const wchar_t* directory) {
    if (ensure_directory_exist(directory) != 0) {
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
    std::shared_ptr<qor::BasePosConnector> connector;
    {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        binding_state().g_log_file_dir.reset();
        connector = active_connector_locked(binding_state());
    }
    if (connector) connector->remove_log_callback();
}

}  // namespace qor_pos_sdk_binding

namespace qor {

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
        // Checked before every line: a directory removed meanwhile is made again.
        if (ensure_directory_exist(directory.get()) != 0) return;
        std::string path;
        to_utf8_path(directory.get(), path);
        path += qor_pos_sdk_util::file_divider();
        path += qor_pos_sdk_util::log_file_name();
        qor_pos_sdk_util::log_file(std::move(path), std::move(text));
    } catch (...) {
        // Out of memory while forming the line: it is lost, as a failed write is.
    }
}

}  // namespace qor

using namespace qor_pos_sdk_binding;

int QOR_SetLogDirectoryPath(const wchar_t* directory) {
    return guard_export(-1, [directory] {
        if (set_log_directory(directory) != 0) return -1;
        std::shared_ptr<qor::BasePosConnector> connector = active_connector();
        if (!connector) {
            save_error_code(NULL_CONNECTOR_ERROR, "The PosUsbConnector or PosIpConnector object is NULL");
            return -1;
        }
        connector->set_log_callback(qor::LogCallback(&qor::on_logging));
        return 0;
    });
}

int QOR_RemoveLogDirectoryPath(void) {
    return guard_export(-1, [] {
        detach_logging();
        return 0;
    });
}
