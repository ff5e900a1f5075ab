#pragma once
// Reading back what a log file holds, and the shape of its time stamps.

#include <fstream>
#include <iterator>
#include <string>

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
