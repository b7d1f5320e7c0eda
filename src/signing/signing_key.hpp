#pragma once
// Private signing keys read from PEM files, and their public halves as JWKs (RFC 7517) with
// RFC 7638 thumbprints as key ids.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/evp.h>

#include "common/startup_error.hpp"

namespace vellgard {

enum class KeyAlgorithm {
    EdDSA,  // Ed25519
    ES256,  // ECDSA over P-256 with SHA-256
};

// The JWS "alg" value.
std::string_view alg_name(KeyAlgorithm algorithm);

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A private key of one of the supported types, with what is published of it.
struct SigningKey {
    KeyAlgorithm algorithm = KeyAlgorithm::EdDSA;
    std::shared_ptr<EVP_PKEY> pkey;  // shared: the key is never changed once read
    std::string kid;                 // RFC 7638 thumbprint, base64url of SHA-256
    std::string jwk;                 // the public JWK, compact JSON
    // From load_signing_keys: a warning to log about the file (others can read it), or empty.
    std::string warning;
};

// Why a key file cannot be used. Nothing of the file's content is carried.
enum class KeyFault {
    Unreadable,     // cannot be opened or read: `os_error`
    NotRegular,     // a FIFO, a device or a socket: never read
    Writable,       // its group or other users can write it: `mode`
    TooLarge,       // larger than any key file
    NotPrivateKey,  // no PEM private key (also: a public key, a certificate, an encrypted key)
    SeveralKeys,    // more than one PEM private key: which one signs would be a guess
    OtherType,      // a private key of another type: `type`
};

struct KeyError {
    KeyFault fault = KeyFault::NotPrivateKey;
    int os_error = 0;
    std::string type;  // e.g. "RSA", "EC secp384r1"
    unsigned mode = 0;  // the file's permission bits, for Writable
};

// A key file as read: the key, and whether users other than the owner and group can read it.
struct LoadedKey {
    SigningKey key;
    bool others_can_read = false;
};

// Reads the PEM text of one private key.
std::variant<SigningKey, KeyError> parse_signing_key(std::string_view pem);

// Reads the PEM file at `path`: a regular file (opened without blocking) that only its owner
// and group can write.
std::variant<LoadedKey, KeyError> load_signing_key(const std::string& path);

// The keys of a comma-separated list of PEM files (blanks around the names are dropped), in
// its order; `source` names the list in errors, which name the file, never its content. A key
// whose file others can read carries a warning.
std::variant<std::vector<SigningKey>, StartupError> load_signing_keys(std::string_view list, std::string_view source);

// The report of a key file that cannot be used: `source` names where the file was given.
StartupError key_file_error(const KeyError& error, std::string_view source, std::string_view path);

// The canonical JWK of RFC 7638 whose SHA-256 is the thumbprint: required members only, in
// lexicographic order, no white space.
std::string canonical_jwk(const SigningKey& key);

// The public JWK Set: {"keys":[...]} with every key's JWK, in the order given. Compact JSON.
std::string jwks_json(std::span<const SigningKey> keys);

}  // namespace vellgard
