#pragma once
// What the site settings make of an answer: a browser's refused request for a page sent to the
// login page, a valid session refused for a site by the access rules, the user fields.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_set>

#include "main/auth_decision.hpp"
#include "site_access/site_access_settings.hpp"

namespace vellgard {

// The request's fields that the site settings read; the views live as long as the request.
struct SiteFacts {
    bool head = false;
    std::span<const std::string_view> accept;
    ForwardedFields forwarded;
};

// Sessions already warned about, so that a malformed "groups" is logged once per session and not
// once per request. Holds hashes of the keys, never the keys; forgets them all when full.
class WarnedSessions {
public:
    static constexpr std::size_t kCapacity = 4096;
    // True the first time a key is seen (until the memory is full and starts over).
    bool first(std::string_view key);

private:
    std::mutex mutex_;
    std::unordered_set<std::size_t> seen_;
};

inline constexpr std::string_view kForbiddenBody = "Forbidden";
inline constexpr std::string_view kLocationField = "Location";

// What the site settings need of one request, taken from its fields while they can be read and
// owned from then on: the request's answer may come after its fields are gone.
struct SitePlan {
    // Set when a refusal is to send the browser to the login page.
    std::optional<std::string> login_location;
    // 302 with the Location (Traefik, Caddy: X-Forwarded-Uri), or 401 with it for nginx
    // (X-Original-URL), whose auth_request cannot pass a redirect on and makes one with error_page.
    bool redirect = false;
    // The original request's host and path, for the access rules.
    SiteRequest site;
};
SitePlan plan_site(const SiteAccess& access, const SiteFacts& facts);

// A 401 under the login redirect: a browser's GET for a page whose original request the fields
// name gets the login page as Location. Every other answer stays as it is.
void shape_refusal(const SitePlan& plan, Answer& answer);

// An accepted session under the access rules and the user fields: refused with 403 when the
// rules refuse it for this site, refused as malformed when the user fields are on and its user or
// groups cannot travel in a field, otherwise given the user fields when they are on.
void apply_site_access(const SiteAccess& access, const SitePlan& plan, std::string_view key, WarnedSessions& warned,
                       Decision& decision);

}  // namespace vellgard
