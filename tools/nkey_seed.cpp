#include "nkey_seed.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vellgard::tool {
namespace {

constexpr unsigned char kPrefixSeed = 18 << 3;  // 'S'
constexpr unsigned char kPrefixUser = 20 << 3;  // 'U'

// CRC-16/XMODEM, the checksum of the NKey text form; written here as OpenSSL has none.
std::uint16_t crc16(const std::vector<unsigned char>& bytes) {
    std::uint16_t crc = 0;
    for (const unsigned char b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

// RFC 4648 base32 without padding; written here as OpenSSL has no base32.
std::string base32(const std::vector<unsigned char>& bytes) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::string encode(std::vector<unsigned char> bytes) {
    const std::uint16_t crc = crc16(bytes);
    bytes.push_back(static_cast<unsigned char>(crc & 0xff));
    bytes.push_back(static_cast<unsigned char>(crc >> 8));
    return base32(bytes);
}

}  // namespace

UserNkey user_nkey_from(const std::array<unsigned char, 32>& raw) {
    UserNkey out;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (key == nullptr) return out;
    std::vector<unsigned char> public_key(32);
    std::size_t size = public_key.size();
    const bool ok = EVP_PKEY_get_raw_public_key(key, public_key.data(), &size) == 1 && size == 32;
    EVP_PKEY_free(key);
    if (!ok) return out;

    std::vector<unsigned char> seed = {static_cast<unsigned char>(kPrefixSeed | (kPrefixUser >> 5)),
                                       static_cast<unsigned char>((kPrefixUser & 31) << 3)};
    seed.insert(seed.end(), raw.begin(), raw.end());
    out.seed = encode(std::move(seed));
    public_key.insert(public_key.begin(), kPrefixUser);
    out.public_key = encode(std::move(public_key));
    return out;
}

UserNkey new_user_nkey() {
    std::array<unsigned char, 32> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    UserNkey out = user_nkey_from(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

}  // namespace vellgard::tool
