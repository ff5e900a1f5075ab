#pragma once
// A fresh directory under /tmp, removed with its contents afterwards.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace reliability {

class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/qor-reliability-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::filesystem::path path;
};

}  // namespace reliability
