#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

// A new directory prefix + a random number under the temporary directory;
// empty when none could be made.
inline std::filesystem::path make_temp_directory(const std::string& prefix) {
    // A random name, taken only when create_directory made it (as mkdtemp
    // does), with the standard library alone so that Windows has it too.
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    for (int attempt = 0; attempt < 100 && !error; ++attempt) {
        const auto candidate = base / (prefix + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, error)) return candidate;
    }
    return {};
}

struct TempDir {
    std::filesystem::path path = make_temp_directory("qor-found-");
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::string read_all(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when text has the given shape, where '9' stands for any digit and
// every other character for itself ("9999-99-99 99:99:99" for a log stamp).
inline bool has_shape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

constexpr const char* kLogStampShape = "9999-99-99 99:99:99";
