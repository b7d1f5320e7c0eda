/*
 * Loads private signing keys from PEM files and derives their public JWK texts. load_signing_keys
 * splits a comma-separated list and hands each path to load_signing_key, which checks the file's
 * kind and mode, reads it and passes the text to parse_signing_key; there the key's type is
 * settled, and its kid and JWK are computed from the public coordinates. The first fault ends the
 * load and becomes a StartupError, for a single file through key_file_error. jwks_json only joins
 * the JWK texts already stored in the keys.
 */
#include "signing/signing_key.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "signing/base64url.hpp"

namespace vellgard {

namespace {

// A PEM private key of any supported type is a few hundred bytes; this bounds what is read.
constexpr std::size_t kMaxKeyFile = 64 * 1024;
constexpr std::size_t kCoordinateSize = 32;  // Ed25519 public key, P-256 coordinates

// The public members of the key's JWK in RFC 7638's order, as the text between the braces.
struct PublicMembers {
    std::string crv_kty;  // "crv":..,"kty":..
    std::string x;
    std::string y;  // empty for Ed25519
};

// Never asks for a passphrase: an encrypted key is refused rather than prompting on a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

std::string bytes_b64(const unsigned char* data, std::size_t size) {
    std::string out;
    append_base64url(out, data, size);
    return out;
}

// Empty when the name cannot be read or does not fit, which then compares unequal to prime256v1,
// so the key is refused.
std::string group_name(EVP_PKEY* pkey) {
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) return {};
    return std::string(name, length);
}

bool coordinate(EVP_PKEY* pkey, const char* param, std::string& out) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) return false;
    unsigned char buffer[kCoordinateSize];
    // Left-pads with zeros to exactly 32 bytes and fails on a larger number. A JWK coordinate has
    // a fixed width, so a number that fits in 31 bytes must keep its leading zero byte, or the JWK
    // and the kid would come out different.
    const bool ok = BN_bn2binpad(bn, buffer, sizeof buffer) == static_cast<int>(sizeof buffer);
    BN_free(bn);
    if (ok) out = bytes_b64(buffer, sizeof buffer);
    return ok;
}

std::string sha256_b64(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return bytes_b64(digest, size);
}

// Whatever is not EdDSA counts as P-256, here as in key_type and alg_name: another algorithm has
// to be added to all three.
std::string curve(const SigningKey& key) { return key.algorithm == KeyAlgorithm::EdDSA ? "Ed25519" : "P-256"; }
std::string key_type(const SigningKey& key) { return key.algorithm == KeyAlgorithm::EdDSA ? "OKP" : "EC"; }

// x and y of the public key.
bool public_coordinates(const SigningKey& key, std::string& x, std::string& y) {
    if (key.algorithm == KeyAlgorithm::ES256) {
        return coordinate(key.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, x) &&
               coordinate(key.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, y);
    }
    // Ed25519 has a single 32-byte public value. y is left as the caller passed it, empty, and an
    // empty y later means that the member is left out.
    unsigned char raw[kCoordinateSize];
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, raw, sizeof raw, &size) != 1 ||
        size != sizeof raw)
        return false;
    x = bytes_b64(raw, size);
    return true;
}

// Builds the text that is hashed into the kid: only the required members, sorted by name, without
// whitespace. A change of order or spacing here changes every kid. Nothing needs escaping, as the
// values are fixed names and base64url.
std::string canonical_from(const SigningKey& key, const std::string& x, const std::string& y) {
    std::string out = "{\"crv\":\"" + curve(key) + "\",\"kty\":\"" + key_type(key) + "\",\"x\":\"" + x + "\"";
    if (!y.empty()) out += ",\"y\":\"" + y + "\"";
    out += '}';
    return out;
}

// How many PEM blocks of private keys (of any kind, encrypted ones included) the text holds.
std::size_t private_key_blocks(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::size_t count = 0;
    while (bio) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Also fails at the end of the text, which is how the loop ends; the error this leaves in
        // OpenSSL's queue is cleared below.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        // Matches PRIVATE KEY, EC PRIVATE KEY and ENCRYPTED PRIVATE KEY alike, but not EC
        // PARAMETERS or CERTIFICATE blocks, which may stand beside the key.
        if (std::string_view(name).ends_with("PRIVATE KEY")) ++count;
        OPENSSL_free(name);
        OPENSSL_free(header);
        // The decoded block may be the private key, so it is wiped before it is freed.
        OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
    ERR_clear_error();
    return count;
}

}  // namespace

std::string_view alg_name(KeyAlgorithm algorithm) { return algorithm == KeyAlgorithm::EdDSA ? "EdDSA" : "ES256"; }

std::variant<SigningKey, KeyError> parse_signing_key(std::string_view pem) {
    // The read below takes the first key it finds and would silently pass over a second one.
    if (private_key_blocks(pem) > 1) return KeyError{KeyFault::SeveralKeys, 0, {}};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr;
    // The reasons of a failed read are not reported: they could quote the file.
    ERR_clear_error();
    if (raw == nullptr) return KeyError{KeyFault::NotPrivateKey, 0, {}};
    SigningKey key;
    // key owns the handle from here on, so the returns below need not free raw.
    key.pkey.reset(raw, PkeyFree{});
    if (EVP_PKEY_is_a(raw, "ED25519")) {
        key.algorithm = KeyAlgorithm::EdDSA;
    } else if (EVP_PKEY_is_a(raw, "EC") && group_name(raw) == "prime256v1") {
        key.algorithm = KeyAlgorithm::ES256;
    } else {
        std::string type = EVP_PKEY_get0_type_name(raw) ? EVP_PKEY_get0_type_name(raw) : "unknown";
        // A P-384 key is reported as EC secp384r1.
        if (EVP_PKEY_is_a(raw, "EC")) type.append(" ").append(group_name(raw));
        return KeyError{KeyFault::OtherType, 0, std::move(type)};
    }
    std::string x, y;
    if (!public_coordinates(key, x, y)) {
        ERR_clear_error();
        return KeyError{KeyFault::NotPrivateKey, 0, {}};
    }
    // Depends on the public key alone, so one key stored in two files gets the same kid;
    // load_signing_keys finds duplicates that way. It must come before the JWK, which contains it.
    key.kid = sha256_b64(canonical_from(key, x, y));
    key.jwk = "{\"kty\":\"" + key_type(key) + "\",\"crv\":\"" + curve(key) + "\",\"x\":\"" + x + "\"";
    if (!y.empty()) key.jwk += ",\"y\":\"" + y + "\"";
    key.jwk += ",\"kid\":\"" + key.kid + "\",\"alg\":\"" + std::string(alg_name(key.algorithm)) + "\",\"use\":\"sig\"}";
    return key;
}

std::variant<LoadedKey, KeyError> load_signing_key(const std::string& path) {
    auto opened = RegularFile::open(path);
    if (const auto* fault = std::get_if<FileFault>(&opened)) {
        if (fault->kind == FileFault::Kind::NotRegular) return KeyError{KeyFault::NotRegular, 0, {}};
        return KeyError{KeyFault::Unreadable, fault->os_error, {}};
    }
    const RegularFile& file = std::get<RegularFile>(opened);
    // Anyone who can write the file could make the service sign with a key of their own.
    if ((file.mode() & (S_IWGRP | S_IWOTH)) != 0) {
        return KeyError{KeyFault::Writable, 0, {}, static_cast<unsigned>(file.mode() & 07777)};
    }
    // No return between here and the wipe at the end: each outcome goes into result, so that the
    // text is cleansed whether or not it parsed.
    std::string text;
    const auto read = file.read_all(kMaxKeyFile, text);
    // Stays in place when read_all reports a fault that is not an operating system error.
    std::variant<LoadedKey, KeyError> result = KeyError{KeyFault::TooLarge, 0, {}};
    if (const auto* fault = std::get_if<FileFault>(&read)) {
        if (fault->kind == FileFault::Kind::Os) result = KeyError{KeyFault::Unreadable, fault->os_error, {}};
    } else {
        auto parsed = parse_signing_key(text);
        if (auto* key = std::get_if<SigningKey>(&parsed)) {
            // A file that every user can read is only noted here; load_signing_keys turns that
            // into a warning, not a refusal.
            result = LoadedKey{std::move(*key), (file.mode() & S_IROTH) != 0};
        } else {
            result = std::get<KeyError>(std::move(parsed));
        }
    }
    // The file's text held the private key: do not leave it in freed memory.
    OPENSSL_cleanse(text.data(), text.size());
    return result;
}

std::string canonical_jwk(const SigningKey& key) {
    std::string x, y;
    if (!public_coordinates(key, x, y)) return {};
    return canonical_from(key, x, y);
}

std::string jwks_json(std::span<const SigningKey> keys) {
    std::string out = "{\"keys\":[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ',';
        out += keys[i].jwk;
    }
    out += "]}";
    return out;
}

namespace {
std::string mode_text(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}
}  // namespace

StartupError key_file_error(const KeyError& error, std::string_view source, std::string_view path) {
    const std::string file = std::string(source) + " file " + std::string(path);
    switch (error.fault) {
        case KeyFault::Unreadable: return StartupError{"cannot read " + file, {os_error_text(error.os_error)}};
        case KeyFault::NotRegular: return StartupError{file + " is not a regular file", {}};
        case KeyFault::Writable:
            return StartupError{file + " can be written by users other than its owner (mode " + mode_text(error.mode) +
                                    "); allow writing to the owner only",
                                {}};
        case KeyFault::TooLarge: return StartupError{file + " is too large for a key file", {}};
        case KeyFault::NotPrivateKey: return StartupError{file + " holds no unencrypted PEM private key", {}};
        case KeyFault::SeveralKeys: return StartupError{file + " holds more than one private key", {}};
        case KeyFault::OtherType:
            return StartupError{file + " holds a key of type " + error.type + ", not Ed25519 or ECDSA P-256", {}};
    }
    return StartupError{file + " cannot be used", {}};
}

std::variant<std::vector<SigningKey>, StartupError> load_signing_keys(std::string_view list, std::string_view source) {
    std::vector<SigningKey> keys;
    std::vector<std::string> paths;
    std::size_t start = 0;
    // The <= gives a trailing comma its empty last entry: for "a.pem," of 6 characters start
    // becomes 6 and the entry is refused. For "a.pem" start also becomes 6, past the size of 5,
    // and the loop ends. An empty list is refused the same way.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view path = trim_blanks(list.substr(start, comma - start));
        if (path.empty()) return StartupError{"invalid " + std::string(source), {"an empty entry in the list"}};
        auto loaded = load_signing_key(std::string(path));
        if (auto* error = std::get_if<KeyError>(&loaded)) return key_file_error(*error, source, path);
        LoadedKey& read = std::get<LoadedKey>(loaded);
        // keys and paths grow together, so index i also gives the file of the earlier key.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].kid == read.key.kid)
                return StartupError{std::string(source) + " names one key twice: " + paths[i] + " and " + std::string(path), {}};
        }
        if (read.others_can_read) {
            read.key.warning = std::string(source) + " file " + std::string(path) +
                               " can be read by every user; allow reading to its owner and group only";
        }
        keys.push_back(std::move(read.key));
        paths.emplace_back(path);
        start = comma + 1;
    }
    return keys;
}

}  // namespace vellgard
