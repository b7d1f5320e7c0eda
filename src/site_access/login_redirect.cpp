/*
 * Builds the address that sends a visitor to the login page, and decides whether a request asks
 * for an HTML page at all. parse_login_url checks the login address and starts the list of domains
 * with its host; add_redirect_domains extends that list. login_location then consults the list to
 * settle whether the original address goes along as the `rd` parameter. wants_page works on its
 * own, from the Accept lines.
 */
#include "site_access/login_redirect.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "common/text.hpp"

namespace vellgard {

namespace {

// A media range's weight is zero: "q=0", "q=0.0", "q=0.000".
bool weight_is_zero(std::string_view parameters) {
    // The first q parameter settles it: "level=1;q=0.0" skips level=1 and answers true, while
    // "q=0.5", an empty "q=" or no q at all answers false.
    for (;;) {
        const auto semicolon = parameters.find(';');
        std::string_view parameter = trim_blanks(parameters.substr(0, semicolon));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
            parameter.remove_prefix(2);
            if (parameter.empty() || parameter.front() != '0') return false;
            for (char c : parameter.substr(1)) {
                if (c != '.' && c != '0') return false;
            }
            return true;
        }
        if (semicolon == std::string_view::npos) return false;
        parameters.remove_prefix(semicolon + 1);
    }
}

}  // namespace

std::variant<LoginRedirect, std::string> parse_login_url(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::string("not an absolute URL");
    const std::string scheme = parsed->scheme();
    if (!iequals_ascii(scheme, "http") && !iequals_ascii(scheme, "https")) return std::string("the scheme must be http or https");
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::string("the URL names no host");
    if (parsed->has_userinfo()) return std::string("the URL must not hold a user or password");
    if (parsed->has_fragment()) return std::string("the URL must not hold a fragment");
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '\\') return std::string("the URL holds a blank, control or non-ASCII character");
    }
    const auto host = parse_host_field(parsed->encoded_host_and_port());
    if (!host) return std::string("the URL's host is not a host name or address");
    LoginRedirect redirect;
    redirect.url = std::string(text);
    // The login host itself is the first domain, kept without its port since covered_by compares
    // names alone.
    redirect.domains.push_back(HostField{host->name, std::nullopt, host->ip});
    return redirect;
}

std::optional<std::string> add_redirect_domains(LoginRedirect& redirect, std::string_view text) {
    std::optional<std::string> fault;
    each_list_entry(text, [&](std::string_view entry) {
        if (entry.empty()) {
            fault = "an empty entry in the list";
            return false;
        }
        const auto host = parse_host_field(entry);
        if (!host || host->port) {
            fault = std::string("\"").append(entry).append("\" is not a domain name");
            return false;
        }
        // Entries before a faulty one are already added when the fault is returned.
        redirect.domains.push_back(*host);
        return true;
    });
    return fault;
}

bool wants_page(bool head, std::span<const std::string_view> accept) {
    if (head) return false;
    for (const std::string_view line : accept) {
        // Stops at the first range that wants HTML.
        const bool none = each_list_entry(line, [](std::string_view range) {
            const auto semicolon = range.find(';');
            const std::string_view type = trim_blanks(range.substr(0, semicolon));
            if (!iequals_ascii(type, "text/html")) return true;
            return semicolon != std::string_view::npos && weight_is_zero(range.substr(semicolon + 1));
        });
        if (!none) return true;
    }
    return false;
}

bool covered_by(const HostField& host, std::span<const HostField> domains) {
    for (const HostField& domain : domains) {
        // An address covers just itself; a name such as example.com also covers app.example.com.
        if (host.name == domain.name || (!domain.ip && is_below(host, domain.name))) return true;
    }
    return false;
}

std::string login_location(const LoginRedirect& redirect, const std::optional<OriginalRequest>& original) {
    // Without a known scheme or a covered host, the original address is left out and the login
    // address goes back unchanged.
    if (!original || !original->scheme || !covered_by(original->host, redirect.domains)) return redirect.url;
    const bool has_query = redirect.url.find('?') != std::string::npos;
    // Encoding keeps the original address one value, as a raw "&" in it would start another
    // parameter: "/x?a=1&b=2" becomes "%2Fx%3Fa%3D1%26b%3D2".
    return redirect.url + (has_query ? "&rd=" : "?rd=") +
           boost::urls::encode(original_url(*original), boost::urls::unreserved_chars);
}

}  // namespace vellgard
