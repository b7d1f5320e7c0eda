#pragma once
// Which sessions may reach which site: an ordered list of rules over the request's host and path,
// each allowing some users and groups or denying, and a default for requests no rule matches.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "site_access/original_request.hpp"

namespace vellgard {

// A path's segments after percent-decoding, with empty and "." segments dropped and ".."
// taking the one before it away: "/admin", "/%61dmin", "/x/../admin" and "//admin" are one
// path. The query and fragment are not part of it. None for a path that cannot be read safely
// (a broken escape, a control character or a backslash once decoded, no leading "/").
std::optional<std::vector<std::string>> normalise_path(std::string_view target);

struct AccessRule {
    std::size_t number = 0;  // 1-based place in the file, for messages
    HostField host;           // without "*." for a wildcard
    bool wildcard = false;   // "*.example.com": every name below example.com, not itself
    std::vector<std::vector<std::string>> paths;  // normalised prefixes; empty: every path
    bool deny = false;
    std::vector<std::string> users;   // allowed, when not deny
    std::vector<std::string> groups;  // allowed, when not deny
};

struct AccessRules {
    bool default_allow = false;
    std::vector<AccessRule> rules;
};

enum class Access { Allowed, Denied };

// What the request is about, as far as it is known: the host and the normalised path of the
// original request. An unknown host or path refuses the request wherever a rule would need it.
struct SiteRequest {
    std::optional<HostField> host;
    std::optional<std::vector<std::string>> path;
};
SiteRequest site_request(const std::optional<OriginalRequest>& original);

// The first rule that matches decides; without one, the default. A rule that would need the
// unknown host or path to decide refuses.
Access decide_access(const AccessRules& rules, const SiteRequest& request, std::string_view user,
                     std::span<const std::string> groups);

// The rules from a file's text. The error text names the rule ("rule 2: ...") or the place of a
// syntax fault.
std::variant<AccessRules, std::string> parse_access_rules(const std::string& text);

}  // namespace vellgard
