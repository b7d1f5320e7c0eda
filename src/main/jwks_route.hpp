#pragma once
// The JWK Set route of the auth listener: the public keys that verify the tokens.
#include <string_view>

#include "main/token.hpp"

namespace vellgard {

inline constexpr std::string_view kJwksPath = "/.well-known/jwks.json";
inline constexpr std::string_view kJwksContentType = "application/json";
inline constexpr std::string_view kJwksCacheControl = "max-age=300";

// The answer to a request for kJwksPath. With 200 the fields Content-Type kJwksContentType and
// Cache-Control kJwksCacheControl go with `body` (HEAD: the body's length, no body); with 405
// the field Allow "GET,HEAD"; 404 (no keys configured) has no fields.
struct JwksAnswer {
    unsigned status = 404;
    std::string_view body;  // refers to the settings, which outlive every request
};

// `head` and `get` tell the request's method; any other method is neither.
JwksAnswer jwks_answer(const TokenSettings& settings, bool get, bool head);

}  // namespace vellgard
