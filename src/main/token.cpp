/*
 * Builds a signed HS256 JWT for a username, and the header value that carries it. issue_token
 * reads the clock, has claims_json write the payload and appends it in base64url to the constant
 * header segment. It then signs that text with HMAC-SHA256 and appends the MAC as the third
 * segment. The MAC context and the key it was last given are kept per thread, so concurrent calls
 * never share a context.
 */
#include "main/token.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "session_store/session_record.hpp"

namespace vellgard {

namespace {

// base64url of {"typ":"JWT","alg":"HS256"}: the header never changes.
constexpr std::string_view kHeaderSegment = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kMacSegmentSize = 43;

// Length without padding: each full 3 bytes give 4 characters, a rest of 1 byte gives 2 and a rest
// of 2 gives 3. For the 32-byte MAC that is 10 * 4 + 3 = 43, the value of kMacSegmentSize.
std::size_t base64url_size(std::size_t bytes) { return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1); }

// Hand-written: OpenSSL only offers padded standard base64, which would need a second pass.
void append_base64url(std::string& out, const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = unsigned{data[i]} << 16 | unsigned{data[i + 1]} << 8 | data[i + 2];
        const char quad[4] = {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63],
                              kAlphabet[v & 63]};
        out.append(quad, 4);
    }
    // A lone last byte fills two characters: its top 6 bits, then its low 2 bits followed by four
    // zeros. The byte 0xFF gives the indexes 63 and 48, written as "_w".
    if (size - i == 1) {
        const unsigned v = unsigned{data[i]} << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[v >> 12 & 63]);
    } else if (size - i == 2) {
        const unsigned v = unsigned{data[i]} << 16 | unsigned{data[i + 1]} << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
    }
}

void append_integer(std::string& out, std::int64_t value) {
    // The longest value, the smallest int64, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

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

bool hmac_sha256(std::string_view key, std::string_view data, unsigned char (&mac)[kMacSize]) {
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
            // After a failed init the context is not relied on: the next call sets the key in
            // full.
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
        // Cleared before the init, so that a failure there or in copying the key cannot leave the
        // context paired with a key it does not hold.
        cached.keyed = false;
        if (EVP_MAC_init(ctx, key_bytes, key.size(), params) != 1) return false;
        cached.key.assign(key);
        cached.keyed = true;
    }
    std::size_t written = 0;
    return EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(ctx, mac, &written, kMacSize) == 1 && written == kMacSize;
}

}  // namespace

std::string claims_json(const Claims& claims) {
    std::string out;
    out.reserve(claims.sub.size() + 80);
    out += "{\"sub\":";
    append_json_string(out, claims.sub);
    out += ",\"real_user\":";
    if (claims.real_user) {
        append_json_string(out, *claims.real_user);
    } else {
        // An absent real_user is written as null, not left out; issue_token always takes this
        // branch.
        out += "null";
    }
    out += ",\"exp\":";
    append_integer(out, claims.exp);
    out += ",\"iat\":";
    append_integer(out, claims.iat);
    out.push_back('}');
    return out;
}

std::optional<std::string> issue_token(std::string_view username, const Auth& auth, const Clock& clock) {
    const Instant first = clock.now();
    // Compared by subtraction, because adding first could overflow, which is undefined for signed
    // integers.
    if (first.seconds > std::numeric_limits<std::int64_t>::max() - kTokenLifetimeSeconds) return std::nullopt;
    const std::int64_t exp = first.seconds + kTokenLifetimeSeconds;
    const std::int64_t iat = clock.now().seconds;
    const Claims claims{std::string(username), std::nullopt, exp, iat};

    const std::string payload = claims_json(claims);
    std::string token;
    token.reserve(kHeaderSegment.size() + 1 + base64url_size(payload.size()) + 1 + kMacSegmentSize);
    token += kHeaderSegment;
    token.push_back('.');
    append_base64url(token, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());

    unsigned char mac[kMacSize];
    // The MAC covers the header, the first dot and the payload, so it must be computed before the
    // second dot is appended.
    if (!hmac_sha256(auth.vexor_psk, token, mac)) return std::nullopt;
    token.push_back('.');
    append_base64url(token, mac, kMacSize);
    return token;
}

std::string authorization_value(std::string_view token) {
    std::string value;
    value.reserve(6 + token.size());
    value += "Vexor ";
    value += token;
    return value;
}

}  // namespace vellgard
