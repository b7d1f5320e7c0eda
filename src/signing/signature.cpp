#include "signing/signature.hpp"

#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/params.h>

namespace vellgard {

namespace {

// Fetched once: fetching looks the algorithm up in the provider store under a lock.
EVP_MAC* hmac_algorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// One context per thread, keyed once: a fresh context per token costs more than the MAC itself.
struct MacContext {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
    std::string key;  // the key `ctx` holds, when `keyed`
    bool keyed = false;
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

// A DER ECDSA-Sig-Value as JWS wants it: r and s, each left-padded to 32 bytes.
bool der_to_jws(const unsigned char* der, std::size_t size, unsigned char (&out)[kAsymmetricSignatureSize]) {
    const unsigned char* p = der;
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
    if (!sig) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    constexpr int kHalf = kAsymmetricSignatureSize / 2;
    return BN_bn2binpad(r, out, kHalf) == kHalf && BN_bn2binpad(s, out + kHalf, kHalf) == kHalf;
}

}  // namespace

bool hmac_sha256(std::string_view key, std::string_view data, unsigned char (&mac)[kHs256Size]) {
    thread_local MacContext cached;
    if (!cached.ctx) {
        EVP_MAC* algorithm = hmac_algorithm();
        if (algorithm == nullptr) return false;
        cached.ctx.reset(EVP_MAC_CTX_new(algorithm));
        if (!cached.ctx) return false;
    }
    EVP_MAC_CTX* ctx = cached.ctx.get();
    if (cached.keyed && cached.key == key) {
        // A null key keeps the one set before.
        if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) {
            cached.keyed = false;
            return false;
        }
    } else {
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        // An empty key must still be set as empty, not as null.
        static const unsigned char kEmptyKey = 0;
        const auto* key_bytes = key.empty() ? &kEmptyKey : reinterpret_cast<const unsigned char*>(key.data());
        cached.keyed = false;
        if (EVP_MAC_init(ctx, key_bytes, key.size(), params) != 1) return false;
        cached.key.assign(key);
        cached.keyed = true;
    }
    std::size_t written = 0;
    return EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(ctx, mac, &written, kHs256Size) == 1 && written == kHs256Size;
}

bool sign_jws(const SigningKey& key, std::string_view input, unsigned char (&signature)[kAsymmetricSignatureSize]) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally and takes no digest name.
    const char* digest = key.algorithm == KeyAlgorithm::ES256 ? "SHA256" : nullptr;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    bool ok = ctx && EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key.pkey.get(), nullptr) == 1;
    if (ok && key.algorithm == KeyAlgorithm::EdDSA) {
        std::size_t size = kAsymmetricSignatureSize;
        ok = EVP_DigestSign(ctx.get(), signature, &size, data, input.size()) == 1 && size == kAsymmetricSignatureSize;
    } else if (ok) {
        unsigned char der[80];  // at most 72 bytes for P-256
        std::size_t size = sizeof der;
        ok = EVP_DigestSign(ctx.get(), der, &size, data, input.size()) == 1 && der_to_jws(der, size, signature);
    }
    if (!ok) ERR_clear_error();
    return ok;
}

}  // namespace vellgard
