#pragma once
// VELLGARD_SESSION_CACHE: the cache's bound in bytes.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/environment.hpp"
#include "common/startup_error.hpp"

namespace vellgard {

inline constexpr const char* kSessionCacheVariable = "VELLGARD_SESSION_CACHE";
// Room for a few of the largest entries at least; and far beyond any host's memory at most.
inline constexpr std::size_t kMinCacheBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxCacheBytes = std::size_t{1} << 40;

// "65536", "64KiB", "64MiB", "1GiB": the bytes, or nothing for any other text or a size outside
// kMinCacheBytes..kMaxCacheBytes.
std::optional<std::size_t> parse_cache_size(std::string_view text);

// None when the variable is unset or empty; an error naming it for a bad value.
std::variant<std::optional<std::size_t>, StartupError> read_cache_size(const Environment& env);

}  // namespace vellgard
