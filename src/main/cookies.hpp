#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellgard {

inline constexpr std::string_view kSessionCookie = "taliro-pmx-session";

// The value of the last cookie named `name` over all Cookie header values, decoded.
std::optional<std::string> find_cookie(std::span<const std::string_view> cookie_headers,
                                       std::string_view name);

}  // namespace vellgard
