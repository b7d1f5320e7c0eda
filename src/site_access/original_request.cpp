#include "site_access/original_request.hpp"

#include <boost/url/parse.hpp>

namespace vellgard {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

std::optional<OriginalRequest> original_request(const ForwardedFields& fields) {
    if (!fields.uri.empty()) {
        const auto host = single(fields.host);
        const auto uri = single(fields.uri);
        if (!host || !uri || fields.proto.size() > 1) return std::nullopt;
        OriginalRequest request;
        if (!fields.proto.empty()) {
            request.scheme = scheme_of(fields.proto.front());
            if (!request.scheme) return std::nullopt;
        }
        auto site = parse_host_field(*host);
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
    auto site = parse_host_field(parsed->encoded_host_and_port());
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
