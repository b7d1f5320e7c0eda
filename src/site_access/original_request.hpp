#pragma once
// The request a proxy asks about, as its forwarding fields describe it: scheme, host and target.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/host_field.hpp"

namespace vellgard {

// The values of the forwarding field lines, in order, as the proxy sent them.
struct ForwardedFields {
    std::span<const std::string_view> proto;         // X-Forwarded-Proto (Traefik, Caddy)
    std::span<const std::string_view> host;          // X-Forwarded-Host
    std::span<const std::string_view> uri;           // X-Forwarded-Uri
    std::span<const std::string_view> original_url;  // X-Original-URL (nginx)
};

// Longer original URLs are not taken: they are carried back in a Location field.
inline constexpr std::size_t kMaxOriginalUrl = 4096;

struct OriginalRequest {
    std::optional<std::string> scheme;  // "http" or "https"; none without X-Forwarded-Proto
    HostField host;
    std::string target;                 // path and query, starting with "/"
};

// The original request: where X-Forwarded-Uri is given, from exactly one of it and one
// X-Forwarded-Host (with at most one X-Forwarded-Proto); else from exactly one absolute
// X-Original-URL (nginx, which may send X-Forwarded-Host beside it for the audience). None when
// neither form is present and well formed: a target must start with "/" and hold only visible
// ASCII without a backslash.
std::optional<OriginalRequest> original_request(const ForwardedFields& fields);

// "scheme://host[:port]target"; needs the scheme.
std::string original_url(const OriginalRequest& request);

}  // namespace vellgard
