#pragma once
// JWS signatures: HS256 (RFC 7518 3.2), ES256 (3.4) and EdDSA over Ed25519 (RFC 8037).
#include <cstddef>
#include <string_view>

#include "signing/signing_key.hpp"

namespace vellgard {

inline constexpr std::size_t kHs256Size = 32;
// Both asymmetric signatures are 64 bytes: Ed25519's own, and ES256's r and s of 32 bytes each.
inline constexpr std::size_t kAsymmetricSignatureSize = 64;

// HMAC-SHA256 of `data` under `key` (which may be empty); false on a library failure.
bool hmac_sha256(std::string_view key, std::string_view data, unsigned char (&mac)[kHs256Size]);

// The JWS signature of `input` under `key`: for ES256 the fixed-size r||s form, not DER.
bool sign_jws(const SigningKey& key, std::string_view input, unsigned char (&signature)[kAsymmetricSignatureSize]);

}  // namespace vellgard
