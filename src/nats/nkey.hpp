#pragma once
// User NKeys in their text form (base32 with a CRC-16 checksum).
#include <optional>
#include <string>
#include <string_view>

namespace vellgard {

// Pure: the public key ("U...") of a user NKey seed ("SU..."), or nothing when it is not one.
std::optional<std::string> nkey_public_key(std::string_view seed);

// Pure: the first word of `content` that looks like a user seed ("SU...").
std::optional<std::string> find_user_seed(const std::string& content);

}  // namespace vellgard
