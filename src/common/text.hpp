#pragma once
// Small text helpers that several layers need, each written once.
#include <cstring>
#include <string>
#include <string_view>

namespace vellgard {

// Spaces and horizontal tabs removed from both ends (HTTP's and NATS headers' optional white space).
inline std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Equal but for the case of ASCII letters (no locale is consulted).
inline bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other character.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The operating system's text for an error number, as start-up reports it:
// "No such file or directory (os error 2)". Thread-safe (strerror_r).
inline std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace vellgard
