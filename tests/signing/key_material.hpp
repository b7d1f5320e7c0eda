#pragma once
#include <sys/stat.h>
// Keys for the tests, made with OpenSSL's own generators and PEM writers, and an independent
// verification of JWS signatures.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "test_support.hpp"

namespace vellgard::testing {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A new key: "ED25519", "ED448", "RSA" (2048 bits) or "EC" on `curve`.
inline PkeyPtr generate(const char* type, const char* curve = nullptr) {
    const std::string_view name = type;
    EVP_PKEY* key = name == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::size_t{2048})
                    : curve      ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    return PkeyPtr(key, EVP_PKEY_free);
}

// PEM text of the private key (PKCS#8), encrypted under `passphrase` when given.
inline std::string private_pem(EVP_PKEY* key, const char* passphrase = nullptr) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (passphrase) {
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(), passphrase,
                                      static_cast<int>(std::string_view(passphrase).size()), nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline std::string public_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline void write_file(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fixture with a fresh directory for key files, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vellgard-keys.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Writes `text` to the file `name` in the directory; answers its path.
    // Only its owner can read or write it, whatever the umask.
    std::string file(const std::string& name, std::string_view text, mode_t mode = 0600) {
        write_file(dir + "/" + name, text);
        ::chmod((dir + "/" + name).c_str(), mode);
        return dir + "/" + name;
    }
    std::string dir;
};

// Verifies a JWS signature (base64url) over `input` with OpenSSL's verifier; ES256's r||s is
// turned back into DER here, apart from the signer's conversion.
inline bool verify_jws(EVP_PKEY* key, bool es256, std::string_view input, std::string_view signature_b64) {
    std::string signature = base64url_decode(signature_b64);
    if (signature.size() != 64) return false;
    std::string der;
    if (es256) {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
        ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
        unsigned char* out = nullptr;
        const int size = i2d_ECDSA_SIG(sig, &out);
        der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
        OPENSSL_free(out);
        ECDSA_SIG_free(sig);
        signature = der;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, es256 ? "SHA256" : nullptr, nullptr, nullptr, key, nullptr) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace vellgard::testing
