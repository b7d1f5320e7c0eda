#pragma once
#include <cstddef>
#include <string_view>

#include "nats/control_line.hpp"

namespace vellgard {

// Longest key that the bucket can hold at all: the shortest publish to its subject,
// "PUB $KV.sessions.<key> 0", would be over the server's control-line limit.
// Shorter keys are looked up whenever the request can be sent (nats/control_line.hpp): on the
// direct read path up to 3990 bytes.
inline constexpr std::size_t kMaxKeyLength =
    kMaxControlLine - std::string_view("$KV.sessions.").size() - std::string_view(" 0").size();

// Non-empty, only letters, digits and - / _ = ., no leading or trailing dot, no two dots in a
// row, at most kMaxKeyLength bytes.
bool is_valid_key(std::string_view key);

}  // namespace vellgard
