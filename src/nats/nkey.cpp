/*
 * Converts Ed25519 user keys between raw bytes and checksummed base32 text. user_nkey_from goes
 * from the raw key to both texts; nkey_public_key decodes and checks a seed, then derives the
 * public key from it, and both finish in encode_with_crc. find_user_seed only picks a candidate
 * word out of a file's content, so its result still needs nkey_public_key to prove it. Nothing is
 * shared between calls.
 */
#include "nats/nkey.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vellgard {

namespace {

// NKey text encoding: RFC 4648 base32 without padding, and a CRC-16/XMODEM checksum. OpenSSL
// has neither, and nats.c keeps its own private.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Each letter adds 5 bits and a byte leaves as soon as 8 are there: "SU" is 18 and 20, so buffer
// is 596 in 10 bits, giving 596 >> 2 = 149 and two bits over. Lower case, spaces and padding are
// refused.
std::optional<std::vector<unsigned char>> base32_decode(std::string_view text) {
    std::vector<unsigned char> bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto index = kBase32.find(c);
        if (index == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(index);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>(buffer >> bits));
            // Bits already written are dropped, so at most 7 stay and buffer cannot overflow.
            buffer &= (1u << bits) - 1;
        }
    }
    // Bits short of a byte are dropped: a seed's 58 letters hold 290 bits, which are 36 bytes and
    // two bits of padding.
    return bytes;
}

std::string base32_encode(const std::vector<unsigned char>& bytes) {
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(kBase32[(buffer >> bits) & 31]);
        }
        buffer &= (1u << bits) - 1;
    }
    // The last group is filled up with zero bits on the right, as 36 bytes leave 3 bits after 57
    // letters.
    if (bits > 0) text.push_back(kBase32[(buffer << (5 - bits)) & 31]);
    return text;
}

std::uint16_t crc16(const unsigned char* data, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

constexpr unsigned char kSeedPrefix = 18 << 3;  // 'S'
constexpr unsigned char kUserPrefix = 20 << 3;  // 'U'

// The text form of prefix and key bytes: the checksum appended, then base32.
std::string encode_with_crc(std::vector<unsigned char> bytes) {
    const std::uint16_t crc = crc16(bytes.data(), bytes.size());
    // Low byte first; nkey_public_key reads the pair back in this order.
    bytes.push_back(static_cast<unsigned char>(crc & 0xFF));
    bytes.push_back(static_cast<unsigned char>(crc >> 8));
    std::string text = base32_encode(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

}  // namespace

// The first word of the file that looks like a user seed.
std::optional<std::string> find_user_seed(const std::string& content) {
    std::size_t i = 0;
    while (i < content.size()) {
        while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
        std::size_t end = i;
        while (end < content.size() && !std::isspace(static_cast<unsigned char>(content[end]))) ++end;
        // After trailing whitespace i equals the size, which compare accepts as an empty rest that
        // does not match.
        if (content.compare(i, 2, "SU") == 0) return content.substr(i, end - i);
        i = end;
    }
    return std::nullopt;
}


std::optional<std::string> nkey_public_key(std::string_view seed) {
    auto raw = base32_decode(seed);
    // Two prefix bytes, 32 of key and 2 of checksum make 36; the fixed indexes below rely on it.
    if (!raw || raw->size() != 36) {
        if (raw) OPENSSL_cleanse(raw->data(), raw->size());
        return std::nullopt;
    }
    std::vector<unsigned char>& bytes = *raw;
    const std::uint16_t stored = static_cast<std::uint16_t>(bytes[34] | (bytes[35] << 8));
    // The two markers share the first two bytes: 149 and 0 give 149 & 0xF8 = 144, the seed marker,
    // and (149 & 7) << 5 = 160, the user type.
    const bool valid = crc16(bytes.data(), 34) == stored && (bytes[0] & 0xF8) == kSeedPrefix &&
                       static_cast<unsigned char>(((bytes[0] & 7) << 5) | ((bytes[1] & 0xF8) >> 3)) == kUserPrefix;
    std::optional<std::string> result;
    if (valid) {
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data() + 2, 32);
        std::vector<unsigned char> public_key(33);
        std::size_t length = 32;
        if (key != nullptr && EVP_PKEY_get_raw_public_key(key, public_key.data() + 1, &length) == 1 && length == 32) {
            public_key[0] = kUserPrefix;
            result = encode_with_crc(std::move(public_key));
        }
        EVP_PKEY_free(key);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return result;
}

UserNkey user_nkey_from(const std::array<unsigned char, 32>& raw) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (key == nullptr) return {};
    std::vector<unsigned char> public_key(33);
    std::size_t length = 32;
    const bool ok = EVP_PKEY_get_raw_public_key(key, public_key.data() + 1, &length) == 1 && length == 32;
    EVP_PKEY_free(key);
    if (!ok) return {};
    public_key[0] = kUserPrefix;
    // The seed's two prefix bytes carry the seed marker and the key's type (user).
    std::vector<unsigned char> seed = {static_cast<unsigned char>(kSeedPrefix | (kUserPrefix >> 5)),
                                       static_cast<unsigned char>((kUserPrefix & 31) << 3)};
    seed.insert(seed.end(), raw.begin(), raw.end());
    return UserNkey{encode_with_crc(std::move(seed)), encode_with_crc(std::move(public_key))};
}

}  // namespace vellgard
