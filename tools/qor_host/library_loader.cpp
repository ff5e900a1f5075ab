/*
 * Finds the SDK library, opens it with dlopen and fills a table with its exported functions.
 * load_library tries either the one path it is given or the list from library_candidates in order;
 * load_one opens a file, has bind_all look up the symbols and records which file was taken. The
 * first candidate to pass these steps wins, and the reasons of those that failed go into the final
 * message.
 */
#include "library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace qor_host {
namespace {

const char* const kSoname = "libQOR_POS_SDK_CORE.so.1";

std::string executable_directory() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) return {};
    // readlink writes no terminating null, so the length has to bound the text.
    std::string path(buffer, static_cast<size_t>(length));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Function is deduced from the table's member. dlsym returns an untyped address, so the types
// declared in QorApi must match the library's real signatures.
template <typename Function>
bool bind_export(void* handle, const char* name, Function& function, std::string& error) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        error = std::string("the library has no export ") + name;
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

bool bind_all(void* handle, QorApi& api, std::string& error) {
    // Looked up without bind_export: if this export is absent the pointer is null and loading goes
    // on, so test it before calling.
    api.GetVersion = reinterpret_cast<const char* (*)()>(dlsym(handle, "QOR_GetVersion"));
    return bind_export(handle, "QOR_GetErrorCode", api.GetErrorCode, error) &&
           bind_export(handle, "QOR_GetErrorMessage", api.GetErrorMessage, error) &&
           bind_export(handle, "QOR_InitUsbConnection", api.InitUsbConnection, error) &&
           bind_export(handle, "QOR_ReleaseUsbConnection", api.ReleaseUsbConnection, error) &&
           bind_export(handle, "QOR_SendDataByUsb", api.SendDataByUsb, error) &&
           bind_export(handle, "QOR_WaitForResponse", api.WaitForResponse, error) &&
           bind_export(handle, "QOR_CancelWaitingPosTerminal", api.CancelWaitingPosTerminal, error) &&
           bind_export(handle, "QOR_UpdateKey", api.UpdateKey, error) &&
           bind_export(handle, "QOR_InitIpConnection", api.InitIpConnection, error) &&
           bind_export(handle, "QOR_ReleaseIpConnection", api.ReleaseIpConnection, error) &&
           bind_export(handle, "QOR_UpdateIpAddress", api.UpdateIpAddress, error) &&
           bind_export(handle, "QOR_SendDataByIp", api.SendDataByIp, error) &&
           bind_export(handle, "QOR_SetLogDirectoryPath", api.SetLogDirectoryPath, error) &&
           bind_export(handle, "QOR_RemoveLogDirectoryPath", api.RemoveLogDirectoryPath, error);
}

bool load_one(const std::string& path, LoadedLibrary& loaded, std::string& error) {
    // RTLD_NOW resolves function references here, so an unresolved one fails the load with a
    // reason and not some later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
        return false;
    }
    if (!bind_all(handle, loaded.api, error)) {
        // On success the handle stays open, because the table's pointers need the library mapped.
        dlclose(handle);
        return false;
    }
    // The file the loader took: a soname alone says nothing about which one.
    Dl_info info{};
    // GetErrorCode is a required export, so it is not null here.
    const bool located = dladdr(reinterpret_cast<void*>(loaded.api.GetErrorCode), &info) != 0 &&
                         info.dli_fname != nullptr && *info.dli_fname != '\0';
    loaded.path = located ? info.dli_fname : path;
    return true;
}

bool is_file(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

std::vector<std::string> library_candidates(const char* build_tree_library) {
    std::vector<std::string> candidates;
    // A non-empty variable replaces the whole search; nothing else is tried if that library fails.
    if (const char* named = std::getenv("QOR_POS_SDK_LIBRARY"); named != nullptr && *named != '\0') {
        candidates.emplace_back(named);
        return candidates;
    }
    const std::string here = executable_directory();
    for (const std::string& directory : {here, here + "/" + QOR_HOST_INSTALLED_LIBDIR, here + "/../lib"}) {
        const std::string path = directory + "/" + kSoname;
        // With an unknown program directory these paths would start at the root, hence the first
        // test.
        if (!here.empty() && is_file(path)) candidates.push_back(path);
    }
    if (build_tree_library != nullptr && is_file(build_tree_library)) candidates.emplace_back(build_tree_library);
    // Has no slash, so dlopen searches the system's library paths itself; that is why no file test
    // precedes it.
    candidates.emplace_back(kSoname);
    return candidates;
}

bool load_library(const std::string& path, const char* build_tree_library, LoadedLibrary& loaded, std::string& error) {
    // An explicit path is final, with no fallback to the candidates.
    if (!path.empty()) return load_one(path, loaded, error);
    std::string reasons;
    for (const std::string& candidate : library_candidates(build_tree_library)) {
        std::string reason;
        if (load_one(candidate, loaded, reason)) return true;
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    error = "libQOR_POS_SDK_CORE could not be loaded: " + reasons;
    return false;
}

}  // namespace qor_host
