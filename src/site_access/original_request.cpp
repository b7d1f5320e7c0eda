#include "site_access/original_request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vellgard {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

std::optional<unsigned> parse_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return value;
}

bool is_target(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '\\') return false;
    }
    return true;
}

std::optional<std::string_view> single(std::span<const std::string_view> values) {
    if (values.size() != 1) return std::nullopt;
    return values.front();
}

std::optional<std::string> scheme_of(std::string_view text) {
    std::string scheme;
    for (char c : text) scheme += lower(c);
    if (scheme == "http" || scheme == "https") return scheme;
    return std::nullopt;
}

}  // namespace

std::optional<SiteHost> parse_site_host(std::string_view text) {
    // Boost.URL reads the authority's parts (an IPv6 literal's brackets, the port); the stricter
    // rules for a name are this service's own.
    const auto authority = boost::urls::parse_authority(text);
    if (!authority || authority->has_userinfo()) return std::nullopt;
    SiteHost host;
    if (authority->has_port()) {
        host.port = parse_port(authority->port());
        if (!host.port) return std::nullopt;
    }
    switch (authority->host_type()) {
        case boost::urls::host_type::ipv4:
            host.name = authority->encoded_host();
            host.ip = true;
            return host;
        case boost::urls::host_type::ipv6:
            host.name = "[" + authority->host_ipv6_address().to_string() + "]";
            host.ip = true;
            return host;
        case boost::urls::host_type::name: {
            std::string_view name = authority->encoded_host();
            if (!name.empty() && name.back() == '.') name.remove_suffix(1);
            if (name.empty() || name.front() == '.') return std::nullopt;
            for (char c : name) {
                const char l = lower(c);
                if (!is_name_byte(l)) return std::nullopt;
                host.name += l;
            }
            if (host.name.find("..") != std::string::npos) return std::nullopt;
            return host;
        }
        default:
            return std::nullopt;
    }
}

std::optional<OriginalRequest> original_request(const ForwardedFields& fields) {
    if (!fields.host.empty() || !fields.uri.empty()) {
        const auto host = single(fields.host);
        const auto uri = single(fields.uri);
        if (!host || !uri || fields.proto.size() > 1) return std::nullopt;
        OriginalRequest request;
        if (!fields.proto.empty()) {
            request.scheme = scheme_of(fields.proto.front());
            if (!request.scheme) return std::nullopt;
        }
        auto site = parse_site_host(*host);
        if (!site || !is_target(*uri) || host->size() + uri->size() + 8 > kMaxOriginalUrl) return std::nullopt;
        request.host = std::move(*site);
        request.target = std::string(*uri);
        return request;
    }
    const auto url = single(fields.original_url);
    if (!url || url->size() > kMaxOriginalUrl) return std::nullopt;
    for (char c : *url) {
        if (c == '\\') return std::nullopt;
    }
    const auto parsed = boost::urls::parse_absolute_uri(*url);
    if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return std::nullopt;
    OriginalRequest request;
    request.scheme = scheme_of(parsed->scheme());
    auto site = parse_site_host(parsed->encoded_host_and_port());
    if (!request.scheme || !site) return std::nullopt;
    request.host = std::move(*site);
    request.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) request.target += "?" + std::string(parsed->encoded_query());
    if (!is_target(request.target)) return std::nullopt;
    return request;
}

std::string original_url(const OriginalRequest& request) {
    return request.scheme.value_or("http") + "://" + request.host.text() + request.target;
}

}  // namespace vellgard
