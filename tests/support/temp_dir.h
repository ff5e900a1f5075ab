#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.

#include <filesystem>
#include <string>

namespace qor_test {

class TempDir {
public:
    // The directory's name starts with `prefix`; throws std::runtime_error
    // when no directory can be made.
    explicit TempDir(const std::string& prefix = "qor-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // A path inside the directory.
    std::string file(const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path;
};

}  // namespace qor_test
