#pragma once
// NATS server URLs as the environment gives them: [scheme://][userinfo@]host[:port][/]
#include <optional>
#include <string>
#include <string_view>

namespace vellgard {

struct UrlParts {
    std::string_view scheme;
    bool has_scheme = false;
    std::string_view userinfo;
    bool has_userinfo = false;
    std::string_view hostport;
    std::string_view rest;  // from the first '/' after the authority
};

// Pure: the parts of `url`, without judging them.
UrlParts split_url(std::string_view url);

// Pure: why the URL is not one the client can use, or nothing when it is.
std::optional<std::string> url_fault(const UrlParts& parts);

// Pure: the URL with a password or token replaced by "********".
std::string redact_url(std::string_view url);

}  // namespace vellgard
