#pragma once
// The identity token handed to the protected services.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/date_time.hpp"
#include "common/environment.hpp"
#include "common/startup_error.hpp"
#include "config/config.hpp"
#include "signing/signing_key.hpp"
#include "signing/token_cache.hpp"

namespace vellgard {

inline constexpr std::int64_t kTokenLifetimeSeconds = 10;

// The opt-in variables of the token.
inline constexpr const char* kSigningKeysVariable = "VELLGARD_SIGNING_KEYS";
inline constexpr const char* kTokenIssuerVariable = "VELLGARD_TOKEN_ISSUER";
inline constexpr const char* kTokenAudienceVariable = "VELLGARD_TOKEN_AUDIENCE";

struct Claims {
    std::string sub;
    std::optional<std::string> real_user;
    std::int64_t exp = 0;
    std::int64_t iat = 0;
    std::optional<std::string> iss = std::nullopt;  // absent unless configured
    std::optional<std::string> aud = std::nullopt;
};

// How tokens are signed and which claims they carry beyond the four always there.
struct TokenSettings {
    // Empty: HS256 under the configuration's `vexor_psk`. Otherwise the first key signs and every
    // key is published.
    std::vector<SigningKey> keys;
    std::string header_segment;  // base64url of the header naming the first key
    std::string jwks;            // the JWK Set of `keys`, compact JSON; empty without keys
    std::shared_ptr<TokenCache> cache;  // with keys only: their signatures are worth keeping
    std::optional<std::string> issuer;  // "iss"
    bool audience_from_forwarded_host = false;  // "aud" from the request's X-Forwarded-Host
};

// HS256 under the key, no further claims: the token with none of the variables set.
inline const TokenSettings kSpecifiedTokenSettings{};

// Checks the configured key (an empty one lets anyone forge tokens) and reads the variables.
// Errors name the variable and the file, never key material.
std::variant<TokenSettings, StartupError> read_token_settings(const Auth& auth, const Environment& env);

// One X-Forwarded-Host field value as an audience: blanks trimmed, lower-cased, and only when it
// is a host name (RFC 1035 labels), a dotted-quad IPv4 address or a bracketed IPv6 address, with
// an optional port 1-65535; nullopt for anything else (lists, paths, user info, bad ports).
std::optional<std::string> audience_host(std::string_view field);

// The "aud" of one request's token: none when the setting is off; refused when the setting is
// on and the request has no usable X-Forwarded-Host (exactly one field line holding one host,
// optionally with a port; see audience_host).
struct RequestAudience {
    bool refused = false;
    std::optional<std::string> value;
};
RequestAudience request_audience(const TokenSettings& settings, std::span<const std::string_view> forwarded_host);

// The compact token for the user under `settings`, with "aud" `audience` when given, or
// nullopt on an encoding or signing error.
std::optional<std::string> issue_token(std::string_view username, const Auth& auth, const TokenSettings& settings,
                                       const std::optional<std::string>& audience, const Clock& clock);

// The token with none of the variables set: HS256 under the key, the four claims.
std::optional<std::string> issue_token(std::string_view username, const Auth& auth, const Clock& clock);

// The claims as the token's payload: compact JSON, members "sub", "real_user", "exp", "iat",
// then "iss" and "aud" when present.
std::string claims_json(const Claims& claims);

// "Vexor " + token
std::string authorization_value(std::string_view token);

}  // namespace vellgard
