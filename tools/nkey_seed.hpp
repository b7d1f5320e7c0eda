#pragma once
// New user NKeys: the seed ("SU...") and public key ("U...") in NATS's text form, base32 of
// prefix, key bytes and a CRC16 checksum.
#include <array>
#include <string>

namespace vellgard::tool {

struct UserNkey {
    std::string seed;        // secret
    std::string public_key;
};

// The text forms for the Ed25519 private key `raw`. Pure.
UserNkey user_nkey_from(const std::array<unsigned char, 32>& raw);

// A new user NKey from 32 random bytes; an empty result when no randomness or key is available.
UserNkey new_user_nkey();

}  // namespace vellgard::tool
