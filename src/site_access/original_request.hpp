#pragma once
// The request a proxy asks about, as its forwarding fields describe it: scheme, host and target.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// A host as it is compared: ASCII letters lowered, one trailing dot removed, the port apart.
struct SiteHost {
    std::string name;                 // "wiki.example.com", "192.0.2.1", "[2001:db8::1]"
    std::optional<unsigned> port;     // when the field named one
    bool ip = false;                  // an IPv4 or IPv6 address rather than a name

    std::string text() const { return port ? name + ":" + std::to_string(*port) : name; }
};

struct OriginalRequest {
    std::optional<std::string> scheme;  // "http" or "https"; none without X-Forwarded-Proto
    SiteHost host;
    std::string target;                 // path and query, starting with "/"
};

// A host field value: a name of letters, digits, '-', '_' and '.', an IPv4 address or a bracketed
// IPv6 address, optionally ":port" (1 to 65535). Anything else (userinfo, blanks, an empty name)
// is none.
std::optional<SiteHost> parse_site_host(std::string_view text);

// The original request: from exactly one X-Forwarded-Host and one X-Forwarded-Uri (with at most
// one X-Forwarded-Proto), else from exactly one absolute X-Original-URL. None when neither form
// is present and well formed: a target must start with "/" and hold only visible ASCII without
// a backslash.
std::optional<OriginalRequest> original_request(const ForwardedFields& fields);

// "scheme://host[:port]target"; needs the scheme.
std::string original_url(const OriginalRequest& request);

}  // namespace vellgard
