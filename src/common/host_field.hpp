#pragma once
// A host as HTTP fields carry it (X-Forwarded-Host, the authority of a URL): a DNS name, a
// dotted-quad IPv4 address or a bracketed IPv6 address, with an optional port. The audience of
// the tokens, the login redirect and the access rules all read hosts this one way.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellgard {

struct HostField {
    std::string name;              // lower case; an IPv6 address in brackets, as inet_ntop writes it
    std::optional<unsigned> port;  // when the field named one
    bool ip = false;               // an IPv4 or IPv6 address rather than a name

    // "name" or "name:port".
    std::string text() const { return port ? name + ":" + std::to_string(*port) : name; }
};

// Whether `host` is a name below `domain`: "a.example.com" and "b.a.example.com" are below
// "example.com", which is not below itself; an address never is.
inline bool is_below(const HostField& host, std::string_view domain) {
    return !host.ip && host.name.size() > domain.size() + 1 && host.name.ends_with(domain) &&
           host.name[host.name.size() - domain.size() - 1] == '.';
}

namespace host_field_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 65535 in decimal, without leading zeros.
inline std::optional<unsigned> port(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

// A DNS name in lower case: labels of letters, digits, '-' and '_' (no '-' at a label's ends), 1
// to 63 characters each, 253 at most in all, no empty label (so no trailing dot). A name whose
// last label starts with a digit must be a dotted-quad IPv4 address.
inline bool is_name(std::string_view name, bool& ipv4) {
    constexpr std::size_t kMaxName = 253, kMaxLabel = 63;
    if (name.empty() || name.size() > kMaxName) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (!(c >= 'a' && c <= 'z') && !is_digit(c) && c != '-' && c != '_') return false;
        }
        if (dot == std::string_view::npos) {
            if (!is_digit(label.front())) return true;
            in_addr v4{};
            ipv4 = true;
            return inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1;
        }
        start = dot + 1;
    }
}

}  // namespace host_field_detail

// The host of one field value, or nothing for anything else (blanks, lists, paths, user info,
// percent-escapes, bad ports, non-ASCII names: IDNA is the proxy's).
inline std::optional<HostField> parse_host_field(std::string_view text) {
    using namespace host_field_detail;
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view rest = lowered;
    HostField host;
    std::string_view port_text;
    bool has_port = false;
    if (!rest.empty() && rest.front() == '[') {
        // An IPv6 literal (RFC 3986's IP-literal without the IPvFuture form).
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        in6_addr v6{};
        if (inet_pton(AF_INET6, std::string(rest.substr(1, close - 1)).c_str(), &v6) != 1) return std::nullopt;
        char canonical[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &v6, canonical, sizeof canonical) == nullptr) return std::nullopt;
        host.name = std::string("[").append(canonical).append("]");
        host.ip = true;
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        const std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = rest.substr(colon + 1);
            rest = rest.substr(0, colon);
        }
        if (!is_name(rest, host.ip)) return std::nullopt;
        host.name = std::string(rest);
    }
    if (has_port) {
        host.port = port(port_text);
        if (!host.port) return std::nullopt;
    }
    return host;
}

}  // namespace vellgard
