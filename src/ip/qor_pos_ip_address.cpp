#include <atomic>
#include <locale>
// GCC 12 with -fsanitize=address warns that std::function members inside
// <regex> may be used uninitialized: a known false positive of that
// combination, kept out of the otherwise warning-free sanitizer build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "ip/qor_pos_ip_address.h"

namespace qor_pos_ip {

const std::string ipv4_pattern = R"(^(([01]?\d\d?|2[0-4]\d|25[0-5])\.){3}([01]?\d\d?|2[0-4]\d|25[0-5])$)";
const std::string ipv6_pattern = R"(([0-9a-f]{1,4}:){7}([0-9a-f]){1,4})";

namespace {

std::atomic<int> compiled_patterns{0};

// Compiled once and never destroyed (a host thread may still check an
// address while the process exits); the classic locale keeps "\d" to the
// ASCII digits whatever global locale the host sets.
const std::regex* compile(const std::string& pattern) {
    auto* expression = new std::regex;
    expression->imbue(std::locale::classic());
    expression->assign(pattern, std::regex::ECMAScript);
    compiled_patterns.fetch_add(1);
    return expression;
}

const std::regex& ipv4_expression() {
    static const std::regex* const expression = compile(ipv4_pattern);
    return *expression;
}

const std::regex& ipv6_expression() {
    static const std::regex* const expression = compile(ipv6_pattern);
    return *expression;
}

}  // namespace

void prepare_address_patterns() {
    (void)ipv4_expression();
    (void)ipv6_expression();
}

bool address_patterns_prepared() { return compiled_patterns.load() == 2; }

bool is_ip_v4(const std::string& address) { return std::regex_match(address, ipv4_expression()); }

bool is_ip_v6(const std::string& address) { return std::regex_match(address, ipv6_expression()); }

bool is_ip_valid(const std::string& address) { return is_ip_v4(address) || is_ip_v6(address); }

}  // namespace qor_pos_ip
