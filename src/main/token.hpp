#pragma once
// The identity token handed to the protected services.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "common/date_time.hpp"

namespace vellgard {

inline constexpr std::int64_t kTokenLifetimeSeconds = 10;

struct Claims {
    std::string sub;
    std::optional<std::string> real_user;
    std::int64_t exp = 0;
    std::int64_t iat = 0;
};

// The compact HS256 token for the user, or nullopt on an encoding error.
std::optional<std::string> issue_token(std::string_view username, const Auth& auth, const Clock& clock);

// The claims as the token's payload: compact JSON, members "sub", "real_user", "exp", "iat".
std::string claims_json(const Claims& claims);

// "Vexor " + token
std::string authorization_value(std::string_view token);

}  // namespace vellgard
