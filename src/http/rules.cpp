/*
 * Reads a request's target and its Transfer-Encoding values as plain text. targets_root() rests on
 * target_path(), whose result is a view into the caller's target or the literal "/", so it must
 * not outlive the target's storage.
 */
#include "http/rules.hpp"

#include <cstddef>

#include "common/text.hpp"

namespace vellgard {

std::optional<std::string_view> target_path(std::string_view target) {
    if (!target.empty() && target.front() == '/') return target.substr(0, target.find('?'));
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, scheme_end);
    if (!iequals_ascii(scheme, "http") && !iequals_ascii(scheme, "https")) return std::nullopt;
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('#') != std::string_view::npos) return std::nullopt;
    if (authority_end == std::string_view::npos || rest[authority_end] == '?') return "/";
    const std::string_view path = rest.substr(authority_end);
    return path.substr(0, path.find('?'));
}

bool targets_root(std::string_view target) {
    const std::optional<std::string_view> path = target_path(target);
    return path && *path == "/";
}

bool is_single_chunked(std::span<const std::string_view> values) {
    std::size_t codings = 0;
    bool chunked = false;
    for (std::string_view value : values) {
        each_list_entry(value, [&](std::string_view element) {
            if (!element.empty()) {
                ++codings;
                // Holds the latest coding alone, so the count must be checked with it: "gzip,
                // chunked" ends with true here but counts two codings.
                chunked = iequals_ascii(element, "chunked");
            }
            return true;
        });
    }
    return codings == 1 && chunked;
}

}  // namespace vellgard
