#include "temp_dir.h"

#include <random>
#include <stdexcept>
#include <system_error>

namespace qor_test {

TempDir::TempDir(const std::string& prefix) {
    // A random name, taken only when create_directory made it (as mkdtemp
    // does), with the standard library alone so that Windows has it too.
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    for (int attempt = 0; attempt < 100 && !error; ++attempt) {
        const auto candidate = base / (prefix + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, error)) {
            path = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory could be made: " + error.message());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace qor_test
