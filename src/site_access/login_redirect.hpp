#pragma once
// Where a browser without a usable session is sent: the login page, with the page it asked for
// as "rd" when that page is on one of the trusted domains.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "site_access/original_request.hpp"

namespace vellgard {

struct LoginRedirect {
    std::string url;                   // absolute http or https URL of the login page
    std::vector<HostField> domains;  // the login host's and VELLGARD_REDIRECT_DOMAINS' (no port)
};

// VELLGARD_LOGIN_URL: an absolute http or https URL with a host, without userinfo or fragment.
// The error text is the reason (the caller names the variable).
std::variant<LoginRedirect, std::string> parse_login_url(std::string_view text);

// VELLGARD_REDIRECT_DOMAINS: comma-separated domain names (blanks around entries allowed),
// added to `redirect`'s domains. The error text is the reason.
std::optional<std::string> add_redirect_domains(LoginRedirect& redirect, std::string_view text);

// Whether the request is a browser's for a page: a GET whose Accept names text/html (with a
// weight above zero).
bool wants_page(bool head, std::span<const std::string_view> accept);

// Whether `host` is one of the domains or below one: "example.com" covers "app.example.com",
// never "evil-example.com". An address is covered only by itself.
bool covered_by(const HostField& host, std::span<const HostField> domains);

// The Location of the redirect: the login URL, with "rd" the original URL percent-encoded when
// the original request is known, http or https, and on a covered host.
std::string login_location(const LoginRedirect& redirect, const std::optional<OriginalRequest>& original);

}  // namespace vellgard
