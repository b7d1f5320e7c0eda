#pragma once
// User NKeys in their text form (base32 with a CRC-16 checksum).
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vellgard {

// Pure: the public key ("U...") of a user NKey seed ("SU..."), or nothing when it is not one.
std::optional<std::string> nkey_public_key(std::string_view seed);

// A user NKey in its text forms: the seed ("SU...", a secret) and the public key ("U...").
struct UserNkey {
    std::string seed;
    std::string public_key;
};

// Pure: the text forms of the Ed25519 private key `raw`; empty when OpenSSL refuses it.
UserNkey user_nkey_from(const std::array<unsigned char, 32>& raw);

// Pure: the first word of `content` that looks like a user seed ("SU...").
std::optional<std::string> find_user_seed(const std::string& content);

}  // namespace vellgard
