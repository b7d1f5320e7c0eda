#pragma once
// The opt-in settings of what a protected site's users see: the login redirect, the access rules
// and the user fields. With none of the variables set, nothing of the answers changes.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/environment.hpp"
#include "common/startup_error.hpp"
#include "site_access/access_rules.hpp"
#include "site_access/login_redirect.hpp"

namespace vellgard {

inline constexpr const char* kLoginUrlVariable = "VELLGARD_LOGIN_URL";
inline constexpr const char* kRedirectDomainsVariable = "VELLGARD_REDIRECT_DOMAINS";
inline constexpr const char* kAccessRulesVariable = "VELLGARD_ACCESS_RULES";
inline constexpr const char* kUserHeadersVariable = "VELLGARD_USER_HEADERS";

// A rules file larger than this is refused.
inline constexpr std::size_t kMaxAccessRulesFile = 1024 * 1024;

struct SiteAccess {
    std::optional<LoginRedirect> login;
    std::optional<AccessRules> rules;
    std::string rules_file;  // where the rules were read from; empty without them
    bool user_headers = false;

    // Whether any of it is on: a request then carries its forwarding fields to the decision.
    bool any() const { return login || rules || user_headers; }
};

// Reads the variables, and the rules file they name. Errors name the variable and the file.
std::variant<SiteAccess, StartupError> read_site_access(const Environment& env);

// The rules file alone (start-up, and a reload reading it again).
std::variant<AccessRules, StartupError> read_access_rules_file(const std::string& path);

}  // namespace vellgard
