/*
 * Builds the signed token for a user and reads the settings that shape it. read_token_settings
 * prepares the keys, the header and the signature cache once; issue_token then joins header and
 * payload and signs them, with the first key through the cache or, without keys, with HMAC under
 * `vexor_psk`. The audience is worked out apart from this: request_audience judges the forwarded
 * host, and its value is what issue_token expects as `audience`.
 */
#include "main/token.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <memory>

#include "common/host_field.hpp"
#include "common/text.hpp"
#include "session_store/session_record.hpp"
#include "signing/base64url.hpp"
#include "signing/signature.hpp"

namespace vellgard {

namespace {

// base64url of {"typ":"JWT","alg":"HS256"}: the header never changes.
constexpr std::string_view kHeaderSegment = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";
constexpr std::string_view kAudienceFromForwardedHost = "forwarded-host";

// The longest 64-bit value, the minimum with its sign, has 20 characters, so the buffer suffices
// and the result of to_chars needs no error check.
void append_integer(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Writes its own leading comma, so at least one member must already be in the object. An absent
// value leaves the member out altogether, unlike "real_user", which is written as null.
void append_member(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    out += ",\"";
    out += name;
    out += "\":";
    append_json_string(out, *value);
}

}  // namespace

std::optional<std::string> audience_host(std::string_view field) {
    const auto host = parse_host_field(trim_blanks(field));
    if (!host) return std::nullopt;
    return host->text();
}

namespace {

std::string header_segment(const SigningKey& key) {
    return base64url("{\"typ\":\"JWT\",\"alg\":\"" + std::string(alg_name(key.algorithm)) + "\",\"kid\":\"" + key.kid + "\"}");
}

// The cache is keyed by the signing input, header and payload. The payload holds "iat" and "exp",
// so a hit needs the same user, claims and times: in practice, repeated requests within one second
// share a signature.
std::optional<std::string> sign_asymmetric(const TokenSettings& settings, std::string token, std::int64_t iat) {
    std::string cached;
    if (settings.cache->find(token, cached)) return cached;
    unsigned char signature[kAsymmetricSignatureSize];
    if (!sign_jws(settings.keys.front(), token, signature)) return std::nullopt;
    // Taken before the signature is appended, so that the cache key below can be cut from the
    // front of the finished token without a second copy of the input.
    const std::size_t input_size = token.size();
    token.push_back('.');
    append_base64url(token, signature, sizeof signature);
    settings.cache->store(std::string_view(token).substr(0, input_size), token, iat);
    return token;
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
        out += "null";
    }
    out += ",\"exp\":";
    append_integer(out, claims.exp);
    out += ",\"iat\":";
    append_integer(out, claims.iat);
    append_member(out, "iss", claims.iss);
    append_member(out, "aud", claims.aud);
    out.push_back('}');
    return out;
}

std::optional<std::string> issue_token(std::string_view username, const Auth& auth, const TokenSettings& settings,
                                       const std::optional<std::string>& audience, const Clock& clock) {
    const Instant first = clock.now();
    // Checked before the addition, because signed overflow is undefined behaviour.
    if (first.seconds > std::numeric_limits<std::int64_t>::max() - kTokenLifetimeSeconds) return std::nullopt;
    const std::int64_t exp = first.seconds + kTokenLifetimeSeconds;
    // A second reading of the clock, so "exp" minus "iat" can be less than the lifetime: if the
    // second turns from 100 to 101 in between, "exp" is 110 and "iat" is 101.
    const std::int64_t iat = clock.now().seconds;
    const Claims claims{std::string(username), std::nullopt, exp, iat, settings.issuer, audience};

    const std::string payload = claims_json(claims);
    const std::string_view header = settings.keys.empty() ? kHeaderSegment : std::string_view(settings.header_segment);
    std::string token;
    token.reserve(header.size() + 1 + base64url_size(payload.size()) + 1 + base64url_size(kAsymmetricSignatureSize));
    token += header;
    token.push_back('.');
    append_base64url(token, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    // Without keys `settings.cache` is null, so this branch must stay tied to a non-empty `keys`.
    if (!settings.keys.empty()) return sign_asymmetric(settings, std::move(token), iat);

    unsigned char mac[kHs256Size];
    if (!hmac_sha256(auth.vexor_psk, token, mac)) return std::nullopt;
    token.push_back('.');
    append_base64url(token, mac, kHs256Size);
    return token;
}

std::optional<std::string> issue_token(std::string_view username, const Auth& auth, const Clock& clock) {
    return issue_token(username, auth, kSpecifiedTokenSettings, std::nullopt, clock);
}

RequestAudience request_audience(const TokenSettings& settings, std::span<const std::string_view> forwarded_host) {
    if (!settings.audience_from_forwarded_host) return {};
    // Several field lines are refused rather than one being picked, and so is a missing one. The
    // caller has to look at `refused`, as an empty value alone also means that the setting is off.
    if (forwarded_host.size() != 1) return {true, std::nullopt};
    auto host = audience_host(forwarded_host.front());
    if (!host) return {true, std::nullopt};
    return {false, std::move(*host)};
}

std::variant<TokenSettings, StartupError> read_token_settings(const Auth& auth, const Environment& env) {
    // Required even when signing keys are configured, and checked before any variable is read.
    if (auth.vexor_psk.empty()) return StartupError{"auth.vexor_psk is empty", {}};
    TokenSettings settings;
    if (const auto list = env(kSigningKeysVariable)) {
        auto loaded = load_signing_keys(*list, kSigningKeysVariable);
        if (auto* error = std::get_if<StartupError>(&loaded)) return std::move(*error);
        settings.keys = std::get<std::vector<SigningKey>>(std::move(loaded));
        // The header names the key at the front, the same one sign_asymmetric signs with; the two
        // must change together.
        settings.header_segment = header_segment(settings.keys.front());
        settings.jwks = jwks_json(settings.keys);
        settings.cache = std::make_shared<TokenCache>();
    }
    if (auto issuer = env(kTokenIssuerVariable)) {
        for (const char c : *issuer) {
            // Bytes from 0x80 up are refused whether char is signed or not: they are negative in
            // the first case and above 0x7e in the second.
            if (c < 0x20 || c > 0x7e)
                return StartupError{std::string(kTokenIssuerVariable) + " must be printable ASCII text", {}};
        }
        settings.issuer = std::move(*issuer);
    }
    if (const auto audience = env(kTokenAudienceVariable)) {
        if (*audience != kAudienceFromForwardedHost)
            return StartupError{std::string(kTokenAudienceVariable) + " must be " + std::string(kAudienceFromForwardedHost), {}};
        settings.audience_from_forwarded_host = true;
    }
    return settings;
}

std::string authorization_value(std::string_view token) {
    std::string value;
    value.reserve(6 + token.size());
    value += "Vexor ";
    value += token;
    return value;
}

}  // namespace vellgard
