/*
 * Draws 32 random bytes, has user_nkey_from turn them into the key's text forms, then wipes the
 * raw bytes.
 */
#include "nkey_seed.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vellgard::tool {

UserNkey new_user_nkey() {
    std::array<unsigned char, 32> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    UserNkey out = user_nkey_from(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

}  // namespace vellgard::tool
