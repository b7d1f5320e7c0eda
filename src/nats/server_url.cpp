#include "nats/server_url.hpp"

#include <cctype>

#include "common/text.hpp"

namespace vellgard {

namespace {

constexpr std::string_view kMask = "********";

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

}  // namespace

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    if (const auto colon = url.find("://"); colon != std::string_view::npos) {
        parts.scheme = url.substr(0, colon);
        parts.has_scheme = true;
        url.remove_prefix(colon + 3);
    }
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    if (slash != std::string_view::npos) parts.rest = url.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = authority.substr(0, at);
        parts.has_userinfo = true;
        authority.remove_prefix(at + 1);
    }
    parts.hostport = authority;
    return parts;
}

std::optional<std::string> url_fault(const UrlParts& parts) {
    if (parts.has_scheme) {
        if (!iequals_ascii(parts.scheme, "nats") && !iequals_ascii(parts.scheme, "tls"))
            return "the scheme must be nats:// or tls://";
    }
    if (!parts.rest.empty() && parts.rest != "/") return "a server URL has no path";
    std::string_view host = parts.hostport;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return "unclosed '[' in the host";
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return "unexpected text after the host";
        if (!after.empty()) port = after.substr(1);
        host = host.substr(1, close - 1);
        if (host.empty()) return "no host";
        for (char c : host) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return "invalid IPv6 address";
        }
    } else {
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.find(':') != std::string_view::npos) return "more than one ':' after the host";
        }
        if (host.empty()) return "no host";
        for (char c : host) {
            if (!host_char(c)) return "invalid character in the host";
        }
    }
    if (parts.hostport.find(':') != std::string_view::npos && !parts.hostport.starts_with('[') && port.empty())
        return "no port after ':'";
    if (!port.empty()) {
        if (port.size() > 5) return "port out of range";
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return "the port must be a number";
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return "port out of range";
    }
    if (parts.has_userinfo && parts.userinfo.empty()) return "empty user information before '@'";
    return std::nullopt;
}

std::string redact_url(std::string_view url) {
    const UrlParts parts = split_url(url);
    if (!parts.has_userinfo) return std::string(url);
    std::string result;
    if (const auto colon = url.find("://"); colon != std::string_view::npos) result.append(url.substr(0, colon + 3));
    if (const auto colon = parts.userinfo.find(':'); colon != std::string_view::npos) {
        result.append(parts.userinfo.substr(0, colon)).append(":");
    }
    result.append(kMask).append("@").append(parts.hostport).append(parts.rest);
    return result;
}

}  // namespace vellgard
