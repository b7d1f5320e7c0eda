#pragma once
#include <cstddef>
#include <string_view>

namespace vellgard {

// Longest key we send: longer subjects would exceed the server's control-line limit
// (4096 bytes by default), and the server closes the connection shared by every request.
inline constexpr std::size_t kMaxKeyLength = 3072;

// Non-empty, only letters, digits and - / _ = ., no leading or trailing dot, no two dots in a
// row, not too long.
bool is_valid_key(std::string_view key);

}  // namespace vellgard
