#include "request_members.h"

#include <cstdlib>
#include <cstring>

namespace qor_sim {

namespace {

// Just enough of JSON to walk one object's members and skip their values.
class Reader {
public:
    explicit Reader(const std::string& text) : text(text) {}

    void blanks() {
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr && text[at] != '\0') ++at;
    }
    bool take(char c) {
        blanks();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        blanks();
        return at < text.size() && text[at] == c;
    }
    // A string literal, escapes kept as written.
    bool string(std::string& out) {
        if (!take('"')) return false;
        const std::size_t start = at;
        while (at < text.size() && text[at] != '"') {
            if (text[at] == '\\') ++at;
            ++at;
        }
        if (at >= text.size()) return false;
        out = text.substr(start, at - start);
        ++at;
        return true;
    }
    bool number(std::string& out) {
        blanks();
        const std::size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        const std::size_t digits = at;
        while (at < text.size() && std::strchr("0123456789.eE+-", text[at]) != nullptr && text[at] != '\0') ++at;
        if (at == digits || text[digits] < '0' || text[digits] > '9') return false;
        out = text.substr(start, at - start);
        // The whole of it must be a number: strtod reads exactly this far.
        char* end = nullptr;
        std::strtod(out.c_str(), &end);
        return *end == '\0';
    }
    bool value(int depth) {
        if (depth > 64) return false;
        std::string ignored;
        if (peek('"')) return string(ignored);
        if (take('{')) {
            if (take('}')) return true;
            do {
                if (!string(ignored) || !take(':') || !value(depth + 1)) return false;
            } while (take(','));
            return take('}');
        }
        if (take('[')) {
            if (take(']')) return true;
            do {
                if (!value(depth + 1)) return false;
            } while (take(','));
            return take(']');
        }
        for (const char* word : {"true", "false", "null"}) {
            if (text.compare(at, std::strlen(word), word) == 0) {
                at += std::strlen(word);
                return true;
            }
        }
        return number(ignored);
    }
    bool at_end() {
        blanks();
        return at == text.size();
    }

private:
    const std::string& text;
    std::size_t at = 0;
};

}  // namespace

bool find_member(const std::string& request, const std::string& name, MemberKind kind, std::string& raw) {
    Reader reader(request);
    if (!reader.take('{')) return false;
    bool found = false;
    if (!reader.take('}')) {
        do {
            std::string key;
            if (!reader.string(key) || !reader.take(':')) return false;
            std::string value;
            const bool is_string = reader.peek('"');
            if (key == name && !found && kind == MemberKind::string && is_string && reader.string(value)) {
                raw = "\"" + value + "\"";
                found = true;
            } else if (key == name && !found && kind == MemberKind::number && !is_string && reader.number(value)) {
                raw = value;
                found = true;
            } else if (!reader.value(1)) {
                return false;
            }
        } while (reader.take(','));
        if (!reader.take('}')) return false;
    }
    return found && reader.at_end();
}

bool find_reference(const std::string& request, std::string& reference) {
    return find_member(request, "reference", MemberKind::string, reference);
}

}  // namespace qor_sim
