/*
 * Holds two independent checks on a request's head, both working on views without allocating. The
 * server answers 404 when the target check fails and 400 when the transfer coding check does.
 */
#include "main/http_rules.hpp"

#include <cstddef>

namespace vellgard {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool targets_root(std::string_view target) {
    // Without a "?" find gives npos and the whole target is compared, so "/a" and "//" fail.
    if (!target.empty() && target.front() == '/') return target.substr(0, target.find('?')) == "/";
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string_view scheme = target.substr(0, scheme_end);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('#') != std::string_view::npos) return false;
    if (authority_end == std::string_view::npos || rest[authority_end] == '?') return true;
    const std::string_view path = rest.substr(authority_end);
    return path.substr(0, path.find('?')) == "/";
}

bool is_single_chunked(std::span<const std::string_view> values) {
    std::size_t codings = 0;
    bool chunked = false;
    for (std::string_view value : values) {
        for (;;) {
            const std::size_t comma = value.find(',');
            const std::string_view element = trim(value.substr(0, comma));
            if (!element.empty()) {
                ++codings;
                chunked = iequals(element, "chunked");
            }
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    // The count runs over all field lines, so "gzip, chunked" gives 2 and fails, ", chunked" gives
    // 1 and passes, and no values at all fail.
    return codings == 1 && chunked;
}

}  // namespace vellgard
