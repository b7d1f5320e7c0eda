#pragma once
// Pure rules over a request's head: where its target leads, and whether its framing is one
// this server reads without doubt.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vellgard {

// The path of a request target without its query: in origin form ("/a?b" -> "/a") or in
// absolute form with the scheme http or https ("http://host" -> "/"); nothing for any other form.
std::optional<std::string_view> target_path(std::string_view target);

// Whether the request target names the path "/", with or without a query: in origin form
// ("/", "/?a=1") or in absolute form with the scheme http or https ("http://host/",
// "https://host:8443/?a=1", and "http://host", whose empty path counts as "/").
bool targets_root(std::string_view target);

// Whether the values of a request's Transfer-Encoding field lines name exactly one coding,
// "chunked" (any letter case; empty list elements are passed over). Any other coding, or
// "chunked" twice, leaves the body's end in doubt between this server and a proxy in front.
bool is_single_chunked(std::span<const std::string_view> values);

// Whether a request names its host as HTTP/1.1 asks: in exactly one Host field line, or in none
// in a request of HTTP/1.0 (`version` 10), which had no such field. Anything else is answered 400.
constexpr bool names_its_host(unsigned version, std::size_t host_fields) {
    return host_fields == 1 || (host_fields == 0 && version < 11);
}

}  // namespace vellgard
