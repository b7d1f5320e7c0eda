#pragma once
// `vellgard-session probe URL`: one GET to the service's metrics listener (/healthz, /readyz),
// status 0 on a 200 answer. The container's health check and Kubernetes' exec probes run it:
// the image has no shell and no curl.
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vellgard::tool {

// What a probe asks: an http:// URL with an address or name, an optional port (80) and a path.
struct ProbeTarget {
    std::string host;
    std::string port;
    std::string target;  // the path and query, "/" when the URL has none
    bool operator==(const ProbeTarget&) const = default;
};

// The URL's parts, or why it cannot be probed.
std::variant<ProbeTarget, std::string> parse_probe_url(std::string_view url);

// Prints nothing on a 200 answer, else one "error: ..." line; answers the exit status
// (0 healthy, 1 not, 2 a usage fault).
int run_probe_command(std::span<const std::string> args);

}  // namespace vellgard::tool
