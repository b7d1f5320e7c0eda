/*
 * Cuts a server list and its URLs into parts, names the first fault in those parts, and renders a
 * URL with its credentials masked. An entry from split_server_list goes through split_url to
 * url_fault, and the redacted forms run split_url again on the whole text. The pieces are views
 * into the caller's text, which must outlive them. Splitting refuses nothing: odd input still
 * yields parts, and url_fault judges them.
 */
#include "nats/server_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>

#include "common/text.hpp"

namespace vellgard {
namespace urls = boost::urls;

namespace {

// One fixed length, so the mask does not show how long the secret is.
constexpr std::string_view kMask = "********";

// A host name as the client takes it: RFC 3986's unreserved characters but '~'.
constexpr urls::grammar::lut_chars kHostChars = urls::grammar::lut_chars(urls::grammar::alnum_chars) + ".-_";

bool host_char(char c) { return kHostChars(c); }

}  // namespace

// Split by hand: the user information runs to the last '@' and may hold '/', '?', '#' or '@',
// which no URL parser takes unescaped. The host and port are judged with Boost.URL's grammar.
UrlParts split_url(std::string_view url) {
    UrlParts parts;
    // The first "://" ends the scheme wherever it stands; what precedes it is not checked here.
    if (const auto colon = url.find("://"); colon != std::string_view::npos) {
        parts.scheme = url.substr(0, colon);
        parts.has_scheme = true;
        url.remove_prefix(colon + 3);
    }
    // The credentials first, up to the last '@': a password may hold '/', '?', '#' or '@'.
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = url.substr(0, at);
        // The flag tells "@db", with empty user information, from "db", with none; url_fault
        // refuses the first.
        parts.has_userinfo = true;
        url.remove_prefix(at + 1);
    }
    // Looked for only now that the credentials are cut off, or a '/' in a password would end the
    // host.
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
            // The i > name test comes first: it rules out an empty name and keeps list[name]
            // within the list.
            if (i > name && std::isalpha(static_cast<unsigned char>(list[name])) && list.substr(i).starts_with("://"))
                return comma;
        }
        // No later entry has a scheme, so the region is the whole remainder.
        return list.size();
    };
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t region_end = next_scheme(start);
        const auto at = list.substr(start, region_end - start).rfind('@');
        // The '@' position is relative to start, hence the sum. Without an '@', the next comma
        // ends the entry.
        const std::size_t end = list.find(',', at == std::string_view::npos ? start : start + at);
        entries.push_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // Leaving only after the push means that an empty list gives one empty entry, and a
        // trailing comma gives an empty last one.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entries;
}

// Returns the first fault found. The messages are fixed texts that quote nothing from the URL, so
// they carry no credentials.
std::optional<std::string> url_fault(const UrlParts& parts) {
    if (parts.has_scheme) {
        if (!iequals_ascii(parts.scheme, "nats") && !iequals_ascii(parts.scheme, "tls"))
            return "the scheme must be nats:// or tls://";
    }
    if (!parts.rest.empty() && parts.rest != "/") return "a server URL has no path";
    std::string_view host = parts.hostport;
    std::string_view port;
    bool has_port = false;
    // An IPv6 address holds colons itself, so the port is looked for only after the ']':
    // "[::1]:4222" gives "::1" and "4222".
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return "unclosed '[' in the host";
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return "unexpected text after the host";
        has_port = !after.empty();
        if (has_port) port = after.substr(1);
        host = host.substr(1, close - 1);
        if (host.empty()) return "no host";
        if (!urls::parse_ipv6_address(host)) return "invalid IPv6 address";
    } else {
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            has_port = true;
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            // Tested before the empty host, so an IPv6 address without brackets, such as "::1", is
            // reported for its colons.
            if (port.find(':') != std::string_view::npos) return "more than one ':' after the host";
        }
        // Needs its own test: the character search below finds nothing wrong in an empty range.
        if (host.empty()) return "no host";
        if (urls::grammar::find_if_not(host.begin(), host.end(), kHostChars) != host.end())
            return "invalid character in the host";
    }
    // A bare ':' is refused after a plain host but accepted after a bracketed one.
    if (has_port && port.empty() && !parts.hostport.starts_with('[')) return "no port after ':'";
    if (!port.empty()) {
        // RFC 3986's port is any run of digits; the client's is one from 1 to 65535.
        if (port.size() > 5) return "port out of range";
        if (urls::grammar::find_if_not(port.begin(), port.end(), urls::grammar::digit_chars) != port.end())
            return "the port must be a number";
        unsigned value = 0;
        // Cannot fail here: one to five digits make at most 99999, so the result is not checked.
        // The length and digit tests must stay ahead of it.
        std::from_chars(port.data(), port.data() + port.size(), value);
        if (value == 0 || value > 65535) return "port out of range";
    }
    if (parts.has_userinfo && parts.userinfo.empty()) return "empty user information before '@'";
    return std::nullopt;
}

namespace {

// Also runs on URLs that url_fault refused, so it relies on nothing about the parts being valid.
std::string redacted(std::string_view url, bool with_rest) {
    const UrlParts parts = split_url(url);
    std::string result;
    if (parts.has_scheme) result.append(parts.scheme).append("://");
    if (parts.has_userinfo) {
        // The user name stays when it is a plain one; a token holding ':' or odd characters is
        // masked whole.
        const auto colon = parts.userinfo.find(':');
        const std::string_view user = parts.userinfo.substr(0, colon);
        // "me:pw@db" becomes "me:********@db", while "tok@db", having no colon, becomes
        // "********@db".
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
