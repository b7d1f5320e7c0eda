// The proxy's forwarding fields as a client can shape them: the input is split at NUL bytes into
// X-Forwarded-Proto, -Host, -Uri, X-Original-URL and Accept. Whatever they hold, a Location stays
// the login URL or the login URL with an "rd" on a trusted host, and a path reads into clean
// segments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/decode_view.hpp>

#include "fuzz_check.hpp"
#include "site_access/access_rules.hpp"
#include "site_access/login_redirect.hpp"
#include "site_access/original_request.hpp"

namespace {

using namespace vellgard;

// Runs one input through the forwarded-field readers, the login redirect and the path and
// access-rule parsers, and aborts when a checked property fails. The result of original_request
// feeds login_location, whose Location is then taken apart, decoded and held against the domain
// list the redirect was built with. The results of wants_page and parse_access_rules are dropped,
// so those two are only exercised for crashes.
constexpr std::string_view kLogin = "https://auth.example.com/login";

// Built on the first call and shared by all later inputs. std::get throws if kLogin does not
// parse, so the constant must stay a valid login URL.
const LoginRedirect& redirect() {
    static const LoginRedirect value = [] {
        LoginRedirect r = std::get<LoginRedirect>(parse_login_url(kLogin));
        add_redirect_domains(r, "example.com");
        return r;
    }();
    return value;
}

// Accepts 0x21 to 0x7E, so a space fails as well. The casts matter where char is signed, as bytes
// from 0x80 up would otherwise compare as negative. An empty text passes.
bool visible_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t nul = input.find('\0', start);
        parts.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        // Stops at the fifth part; bytes after its closing NUL reach only parse_access_rules,
        // which gets the whole input.
        if (nul == std::string_view::npos || parts.size() == 5) break;
        start = nul + 1;
    }
    // Fills missing parts with empty views. `parts` must not change size after this, because the
    // spans made by `one` point into it.
    parts.resize(5);
    const auto one = [&](std::size_t i) {
        // An empty part stands for a field that was not sent, not for one sent with an empty
        // value.
        return parts[i].empty() ? std::span<const std::string_view>() : std::span<const std::string_view>(&parts[i], 1);
    };
    const ForwardedFields fields{one(0), one(1), one(2), one(3)};

    const auto original = original_request(fields);
    if (original) {
        FUZZ_CHECK(!original->target.empty() && original->target.front() == '/');
        FUZZ_CHECK(visible_ascii(original->target) && original->target.find('\\') == std::string::npos);
        FUZZ_CHECK(!original->host.name.empty() && visible_ascii(original->host.name));
        // Any of these characters would end the authority early or turn what precedes it into user
        // information, so a URL built from the name would lead to another host.
        FUZZ_CHECK(original->host.name.find_first_of("@/?#\\") == std::string::npos);
    }
    const std::string location = login_location(redirect(), original);
    FUZZ_CHECK(location.starts_with(kLogin));
    if (location != kLogin) {
        FUZZ_CHECK(location.starts_with(std::string(kLogin) + "?rd="));
        const std::string_view encoded = std::string_view(location).substr(kLogin.size() + 4);
        // A raw '&' or '#' would end the "rd" value early, so the whole page URL has to sit in one
        // encoded query value.
        FUZZ_CHECK(visible_ascii(encoded) && encoded.find_first_of("&#?/:") == std::string_view::npos);
        // The page named is on a trusted host: its authority ends at the first '/' after "//".
        const std::string rd = [&] {
            std::string out;
            for (char c : boost::urls::decode_view(encoded)) out += c;
            return out;
        }();
        FUZZ_CHECK(rd.starts_with("http://") || rd.starts_with("https://"));
        const std::size_t start = rd.find("//") + 2;
        std::string authority = rd.substr(start, rd.find('/', start) - start);
        const auto host = parse_host_field(authority);
        FUZZ_CHECK(host && covered_by(*host, redirect().domains));
    }
    (void)wants_page(false, one(4));

    // Reads the X-Forwarded-Uri part directly, so paths are tried even when original_request
    // refuses the fields.
    if (const auto segments = normalise_path(parts[2])) {
        for (const std::string& segment : *segments) {
            FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
            FUZZ_CHECK(segment.find('/') == std::string::npos && segment.find('\\') == std::string::npos);
        }
    }
    (void)parse_access_rules(std::string(input));
    return 0;
}
