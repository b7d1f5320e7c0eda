#pragma once
// NATS server URLs as the environment gives them: [scheme://][userinfo@]host[:port][/]
// The user information is everything between the scheme and the last '@', whatever it holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Pure: the entries of a comma-separated server list, not trimmed. A comma before an entry's last
// '@' belongs to its password or token; that '@' is looked for up to the next comma followed by
// "scheme://" (blanks allowed between), so entries after one with credentials carry a scheme.
std::vector<std::string_view> split_server_list(std::string_view list);

// Pure: the URL with a password or token replaced by "********".
std::string redact_url(std::string_view url);

// Pure: the same up to the host and port, for a URL that is refused: nothing after the host is shown.
std::string redact_url_to_host(std::string_view url);

}  // namespace vellgard
