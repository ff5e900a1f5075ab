#pragma once
// Loads libQOR_POS_SDK_CORE the way a host program does: dlopen, then dlsym
// of the exported QOR_ functions, nothing else.

#include <string>
#include <vector>

#include <wchar.h>

namespace qor_host {

// The exports, as function pointers; all of them are set once loaded, except
// GetVersion, which stays null for a build that predates that export.
struct QorApi {
    const char* (*GetVersion)();
    int (*GetErrorCode)();
    const wchar_t* (*GetErrorMessage)();
    int (*InitUsbConnection)(const wchar_t*);
    void (*ReleaseUsbConnection)();
    int (*SendDataByUsb)(const wchar_t*, int);
    const wchar_t* (*WaitForResponse)();
    int (*CancelWaitingPosTerminal)();
    int (*UpdateKey)(const wchar_t*);
    int (*InitIpConnection)(const wchar_t*, const wchar_t*);
    void (*ReleaseIpConnection)();
    int (*UpdateIpAddress)(const wchar_t*);
    int (*SendDataByIp)(const wchar_t*, int);
    int (*SetLogDirectoryPath)(const wchar_t*);
    int (*RemoveLogDirectoryPath)();
};

struct LoadedLibrary {
    QorApi api{};
    std::string path;  // the file loaded, as the loader found it
};

// The places tried, in order, when no path is given: the file named by
// QOR_POS_SDK_LIBRARY; next to this executable (and in the installed library
// directory beside it, and ../lib); `build_tree_library`, given only by the
// build tree's own copy of the tool (null otherwise); the soname through the
// loader.
std::vector<std::string> library_candidates(const char* build_tree_library);

// Loads the library from `path`, or from the first candidate that loads when
// `path` is empty. On failure returns false with the reason in `error`. The
// library stays loaded until the process ends, so that its threads and the
// leak checker's stack traces never point into unmapped code.
bool load_library(const std::string& path, const char* build_tree_library, LoadedLibrary& loaded, std::string& error);

}  // namespace qor_host
