/*
 * Turns the setting's text into a byte count: the parser takes digits and at most one binary
 * suffix, and the reader keeps an unset variable (no size, no error) apart from a bad one.
 */
#include "session_cache/cache_size.hpp"

#include <charconv>

namespace vellgard {

std::optional<std::size_t> parse_cache_size(std::string_view text) {
    std::size_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    // Parsing stops at the first character that is no digit: "64MiB" leaves "MiB", while "64 MiB"
    // leaves " MiB" and is refused.
    const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    unsigned shift = 0;
    if (suffix == "KiB") {
        shift = 10;
    } else if (suffix == "MiB") {
        shift = 20;
    } else if (suffix == "GiB") {
        shift = 30;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    // Compared before the shift, which could overflow: for GiB the limit is 2^40 >> 30 = 1024, so
    // 1025GiB ends here.
    if (number > (kMaxCacheBytes >> shift)) return std::nullopt;
    const std::size_t bytes = number << shift;
    if (bytes < kMinCacheBytes) return std::nullopt;
    return bytes;
}

std::variant<std::optional<std::size_t>, StartupError> read_cache_size(const Environment& env) {
    const auto value = env(kSessionCacheVariable);
    if (!value) return std::optional<std::size_t>{};
    const auto bytes = parse_cache_size(*value);
    if (!bytes) {
        return StartupError{"invalid " + std::string(kSessionCacheVariable) + " \"" + *value + "\"",
                            {"expected a size from 64KiB to 1024GiB: a number of bytes, or of KiB, MiB or GiB"}};
    }
    return bytes;
}

}  // namespace vellgard
