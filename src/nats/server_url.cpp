#include "nats/server_url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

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
    // The credentials first, up to the last '@': a password may hold '/', '?', '#' or '@'.
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = url.substr(0, at);
        parts.has_userinfo = true;
        url.remove_prefix(at + 1);
    }
    const auto slash = url.find('/');
    parts.hostport = url.substr(0, slash);
    if (slash != std::string_view::npos) parts.rest = url.substr(slash);
    return parts;
}

std::vector<std::string_view> split_server_list(std::string_view list) {
    // Where an entry with a scheme begins: a comma, blanks, a scheme name and "://".
    const auto next_scheme = [list](std::size_t from) {
        for (auto comma = list.find(',', from); comma != std::string_view::npos; comma = list.find(',', comma + 1)) {
            std::size_t i = comma + 1;
            while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
            const std::size_t name = i;
            while (i < list.size() && (std::isalnum(static_cast<unsigned char>(list[i])) || list[i] == '+' ||
                                       list[i] == '-' || list[i] == '.'))
                ++i;
            if (i > name && std::isalpha(static_cast<unsigned char>(list[name])) && list.substr(i).starts_with("://"))
                return comma;
        }
        return list.size();
    };
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t region_end = next_scheme(start);
        const auto at = list.substr(start, region_end - start).rfind('@');
        const std::size_t end = list.find(',', at == std::string_view::npos ? start : start + at);
        entries.push_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entries;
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

namespace {

std::string redacted(std::string_view url, bool with_rest) {
    const UrlParts parts = split_url(url);
    std::string result;
    if (parts.has_scheme) result.append(parts.scheme).append("://");
    if (parts.has_userinfo) {
        // The user name stays when it is a plain one; a token holding ':' or odd characters is
        // masked whole.
        const auto colon = parts.userinfo.find(':');
        const std::string_view user = parts.userinfo.substr(0, colon);
        if (colon != std::string_view::npos && std::ranges::all_of(user, host_char)) result.append(user).append(":");
        result.append(kMask).append("@");
    }
    result.append(parts.hostport);
    if (with_rest) result.append(parts.rest);
    return result;
}

}  // namespace

std::string redact_url(std::string_view url) { return redacted(url, true); }

std::string redact_url_to_host(std::string_view url) { return redacted(url, false); }

}  // namespace vellgard
