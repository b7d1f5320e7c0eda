#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "site_access/access_rules.hpp"
#include "site_access/login_redirect.hpp"
#include "site_access/original_request.hpp"
#include "site_access/site_access_settings.hpp"
#include "site_access/user_fields.hpp"

namespace vellgard {
namespace {

// Field values as a proxy sends them; an empty vector is a field that is absent.
struct Fields {
    std::vector<std::string_view> proto, host, uri, original_url;
    ForwardedFields view() const { return ForwardedFields{proto, host, uri, original_url}; }
};

std::string url_of(const Fields& fields) {
    const auto request = original_request(fields.view());
    return request ? original_url(*request) : "none";
}

TEST(OriginalRequest, ComesFromEitherProxysFieldsOrNone) {
    const struct {
        Fields fields;
        std::string url;
    } cases[] = {
        {{{"https"}, {"App.Example.com"}, {"/a/b?x=1"}, {}}, "https://app.example.com/a/b?x=1"},
        {{{"HTTP"}, {"app.example.com:8080"}, {"/"}, {}}, "http://app.example.com:8080/"},
        {{{}, {}, {}, {"https://wiki.example.com/page?q=%20"}}, "https://wiki.example.com/page?q=%20"},
        {{{}, {}, {}, {"https://wiki.example.com"}}, "https://wiki.example.com/"},
        {{{}, {}, {}, {"https://[2001:DB8::1]:8443/x"}}, "https://[2001:db8::1]:8443/x"},
        {{{"https"}, {"app.example.com."}, {"/"}, {}}, "none"},
        // The Traefik and Caddy fields win over nginx's.
        {{{"https"}, {"a.example.com"}, {"/"}, {"https://b.example.com/"}}, "https://a.example.com/"},
        // nginx sends X-Forwarded-Host for the audience beside its X-Original-URL.
        {{{}, {"a.example.com"}, {}, {"https://a.example.com/x"}}, "https://a.example.com/x"},
        // Refused: two values, a missing part, other schemes, userinfo, bad hosts and ports,
        // targets that are not an origin form or hold what a Location must not.
        {{{"https"}, {"a.example.com", "b.example.com"}, {"/"}, {}}, "none"},
        {{{"https"}, {"a.example.com"}, {}, {}}, "none"},
        {{{"https"}, {}, {"/"}, {}}, "none"},
        {{{"ftp"}, {"a.example.com"}, {"/"}, {}}, "none"},
        {{{"https"}, {"user@a.example.com"}, {"/"}, {}}, "none"},
        {{{"https"}, {"a.example.com:99999"}, {"/"}, {}}, "none"},
        {{{"https"}, {"a.example.com:0"}, {"/"}, {}}, "none"},
        {{{"https"}, {"a..example.com"}, {"/"}, {}}, "none"},
        {{{"https"}, {"a example.com"}, {"/"}, {}}, "none"},
        {{{"https"}, {"a.example.com"}, {"//evil.example/"}, {}}, "https://a.example.com//evil.example/"},
        {{{"https"}, {"a.example.com"}, {"http://evil/"}, {}}, "none"},
        {{{"https"}, {"a.example.com"}, {"/a\\b"}, {}}, "none"},
        {{{"https"}, {"a.example.com"}, {"/a\r\nSet-Cookie: x"}, {}}, "none"},
        {{{}, {}, {}, {"https://user:pw@a.example.com/"}}, "none"},
        {{{}, {}, {}, {"javascript://a.example.com/"}}, "none"},
        {{{}, {}, {}, {"https:\\\\evil.example/"}}, "none"},
        {{{}, {}, {}, {"/relative"}}, "none"},
        {{{}, {}, {}, {"https://a.example.com/", "https://b.example.com/"}}, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_of(c.fields), c.url) << c.url;

    const std::string long_uri = "/" + std::string(kMaxOriginalUrl, 'a');
    EXPECT_EQ(url_of({{"https"}, {"a.example.com"}, {long_uri}, {}}), "none");
}

LoginRedirect login(std::string_view url, std::string_view domains = {}) {
    auto parsed = parse_login_url(url);
    EXPECT_TRUE(std::holds_alternative<LoginRedirect>(parsed)) << url;
    auto redirect = std::get<LoginRedirect>(parsed);
    if (!domains.empty()) {
        EXPECT_FALSE(add_redirect_domains(redirect, domains));
    }
    return redirect;
}

TEST(LoginRedirect, CarriesTheOriginalUrlOnlyToTrustedHosts) {
    const LoginRedirect redirect = login("https://auth.example.com/login", "example.com, example.org");
    const auto location = [&](Fields fields) { return login_location(redirect, original_request(fields.view())); };
    EXPECT_EQ(location({{"https"}, {"app.example.com"}, {"/a b?x=1&y=2"}, {}}),
              "https://auth.example.com/login");  // a blank is no target
    EXPECT_EQ(location({{"https"}, {"app.example.com"}, {"/a?x=1&y=2"}, {}}),
              "https://auth.example.com/login?rd=https%3A%2F%2Fapp.example.com%2Fa%3Fx%3D1%26y%3D2");
    EXPECT_EQ(location({{}, {}, {}, {"http://example.org/"}}),
              "https://auth.example.com/login?rd=http%3A%2F%2Fexample.org%2F");
    EXPECT_EQ(location({{"https"}, {"deep.app.example.com:8443"}, {"/"}, {}}),
              "https://auth.example.com/login?rd=https%3A%2F%2Fdeep.app.example.com%3A8443%2F");
    // Suffix tricks, other hosts, no scheme: the login page without "rd".
    for (const Fields& fields : {Fields{{"https"}, {"evil-example.com"}, {"/"}, {}},
                                 Fields{{"https"}, {"example.com.evil.net"}, {"/"}, {}},
                                 Fields{{"https"}, {"evilexample.com"}, {"/"}, {}},
                                 Fields{{}, {"app.example.com"}, {"/"}, {}},
                                 Fields{{}, {}, {}, {"https://example.com@evil.net/"}},
                                 Fields{{}, {}, {}, {"https://evil.net\\@example.com/"}}, Fields{}}) {
        EXPECT_EQ(location(fields), "https://auth.example.com/login");
    }
    // The login host's own domain is trusted without the list; a query in the login URL is kept.
    const LoginRedirect own = login("http://auth.example.net/?next=1");
    EXPECT_EQ(login_location(own, original_request(Fields{{"http"}, {"x.auth.example.net"}, {"/"}, {}}.view())),
              "http://auth.example.net/?next=1&rd=http%3A%2F%2Fx.auth.example.net%2F");
    EXPECT_EQ(login_location(own, original_request(Fields{{"http"}, {"example.net"}, {"/"}, {}}.view())),
              "http://auth.example.net/?next=1");
}

TEST(LoginRedirect, IsForBrowsersAskingForAPage) {
    const struct {
        bool head;
        std::vector<std::string_view> accept;
        bool page;
    } cases[] = {
        {false, {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}, true},
        {false, {"application/json", "TEXT/HTML ; charset=utf-8"}, true},
        {false, {"text/html;q=0.5"}, true},
        {false, {"text/html;q=0"}, false},
        {false, {"text/html; q=0.000"}, false},
        {false, {"application/json"}, false},
        {false, {"*/*"}, false},
        {false, {"text/htmlx"}, false},
        {false, {}, false},
        {true, {"text/html"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(wants_page(c.head, c.accept), c.page) << (c.accept.empty() ? "" : c.accept[0]);
}

TEST(LoginRedirect, RefusesUrlsAndDomainsItCannotTrust) {
    for (std::string_view bad : {"", "/login", "auth.example.com/login", "ftp://auth.example.com/",
                                 "https://user:pw@auth.example.com/", "https:///login", "https://auth.example.com/#x",
                                 "https://auth.example.com/a b", "javascript:alert(1)"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_login_url(bad))) << bad;
    }
    for (std::string_view bad : {"example.com,", ",", "exa mple.com", "example.com:443", "*.example.com"}) {
        LoginRedirect redirect = login("https://auth.example.com/");
        EXPECT_TRUE(add_redirect_domains(redirect, bad)) << bad;
    }
}

TEST(AccessRules, PathsAreNormalisedBeforeMatching) {
    using Segments = std::vector<std::string>;
    for (std::string_view same : {"/admin", "/%61dmin", "/x/../admin", "//admin", "/./admin/", "/admin?x=/y",
                                  "/../admin", "/%2e%2E/admin", "/x/%2e%2e/admin#f"}) {
        EXPECT_EQ(normalise_path(same), Segments{"admin"}) << same;
    }
    EXPECT_EQ(normalise_path("/a%2Fb"), (Segments{"a", "b"}));
    EXPECT_EQ(normalise_path("/"), Segments{});
    for (std::string_view bad : {"", "admin", "/%zz", "/%4", "/a%00b", "/a%5Cb", "/a\\b", "/%0d%0a"}) {
        EXPECT_FALSE(normalise_path(bad)) << bad;
    }
}

AccessRules rules_of(const std::string& text) {
    auto parsed = parse_access_rules(text);
    if (auto* error = std::get_if<std::string>(&parsed)) ADD_FAILURE() << *error;
    return std::get<AccessRules>(std::move(parsed));
}

TEST(AccessRules, TheFirstMatchingRuleDecides) {
    const AccessRules rules = rules_of(R"(default: deny
rules:
  - host: wiki.example.com
    paths: [/admin, /billing]
    allow: { users: [alice], groups: [admins] }
  - host: wiki.example.com
    allow: { users: [alice, bob] }
  - host: pay.example.com:8443
    allow: { groups: [payroll] }
  - host: "*.example.com"
    deny: true
  - host: example.com
    allow: { users: [carol] }
)");
    const struct {
        std::vector<std::string_view> host, uri;
        std::string user;
        std::vector<std::string> groups;
        Access access;
    } cases[] = {
        {{"wiki.example.com"}, {"/admin/x"}, "alice", {}, Access::Allowed},
        {{"wiki.example.com"}, {"/admin"}, "bob", {}, Access::Denied},
        {{"wiki.example.com"}, {"/%61dmin"}, "bob", {}, Access::Denied},
        {{"wiki.example.com"}, {"/x/../admin"}, "bob", {}, Access::Denied},
        {{"wiki.example.com"}, {"//admin"}, "bob", {}, Access::Denied},
        {{"wiki.example.com"}, {"/billing?x"}, "bob", {"admins"}, Access::Allowed},
        {{"wiki.example.com"}, {"/administrator"}, "bob", {}, Access::Allowed},
        {{"WIKI.Example.COM"}, {"/page"}, "bob", {}, Access::Allowed},
        {{"wiki.example.com."}, {"/page"}, "bob", {}, Access::Denied},  // no usable host
        {{"wiki.example.com:443"}, {"/admin"}, "bob", {}, Access::Denied},
        {{"wiki.example.com"}, {"/page"}, "carol", {}, Access::Denied},
        {{"pay.example.com:8443"}, {"/"}, "dave", {"staff", "payroll"}, Access::Allowed},
        {{"pay.example.com"}, {"/"}, "dave", {"payroll"}, Access::Denied},  // falls to the wildcard
        {{"a.b.example.com"}, {"/"}, "alice", {}, Access::Denied},
        {{"example.com"}, {"/"}, "carol", {}, Access::Allowed},
        {{"other.net"}, {"/"}, "alice", {}, Access::Denied},  // the default
        // Unknown host or path: refused wherever a rule needs it.
        {{}, {}, "alice", {}, Access::Denied},
        {{"wiki.example.com"}, {"/%zz"}, "alice", {"admins"}, Access::Denied},
        {{"wiki.example.com", "other.net"}, {"/"}, "alice", {}, Access::Denied},
    };
    for (const auto& c : cases) {
        const Fields fields{{"https"}, c.host, c.uri, {}};
        const SiteRequest request = site_request(original_request(fields.view()));
        EXPECT_EQ(decide_access(rules, request, c.user, c.groups), c.access)
            << (c.host.empty() ? "" : c.host[0]) << (c.uri.empty() ? "" : c.uri[0]) << " " << c.user;
    }
    // With no rule, the default alone decides, host or not.
    EXPECT_EQ(decide_access(rules_of("default: allow\n"), SiteRequest{}, "x", {}), Access::Allowed);
    EXPECT_EQ(decide_access(rules_of("default: deny\nrules: []\n"), SiteRequest{}, "x", {}), Access::Denied);
}

TEST(AccessRules, ABadFileNamesTheRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "the file is empty: \"default\" is required"},
        {"rules: []\n", "\"default\" is required: allow or deny"},
        {"default: maybe\n", "\"default\" is required: allow or deny"},
        {"- a\n", "the file must be a mapping with \"default\" and \"rules\""},
        {"default: deny\nrules: {}\n", "\"rules\" must be a list"},
        {"default: deny\nrules:\n  - host: a.example\n    allow: {users: [a]}\n  - host: b.example\n",
         "rule 2: a rule needs exactly one policy: allow or deny"},
        {"default: deny\nrules:\n  - host: a.example\n    deny: true\n    allow: {users: [a]}\n",
         "rule 1: a rule needs exactly one policy: allow or deny"},
        {"default: deny\nrules:\n  - host: a.example\n    deny: false\n", "rule 1: \"deny\" must be true"},
        {"default: deny\nrules:\n  - host: a.example\n    allow: {}\n",
         "rule 1: \"allow\" names no user and no group: the rule would match nobody"},
        {"default: deny\nrules:\n  - host: a.example\n    allow: {users: []}\n",
         "rule 1: \"allow\" names no user and no group: the rule would match nobody"},
        {"default: deny\nrules:\n  - host: a.example\n    allow: {roles: [x]}\n",
         "rule 1: unknown key \"roles\" in \"allow\": expected users or groups"},
        {"default: deny\nrules:\n  - paths: [/x]\n    deny: true\n", "rule 1: \"host\" is missing or not a text"},
        {"default: deny\nrules:\n  - host: \"a b\"\n    deny: true\n",
         "rule 1: \"a b\" is not a host name, address or \"*.\" and a domain"},
        {"default: deny\nrules:\n  - host: a.example\n    paths: []\n    deny: true\n",
         "rule 1: \"paths\" must be a non-empty list of paths"},
        {"default: deny\nrules:\n  - host: a.example\n    paths: [admin]\n    deny: true\n",
         "rule 1: \"admin\" is not a path starting with \"/\""},
        {"default: deny\n---\ndefault: allow\n", "deserializing from YAML containing more than one document is not supported"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_access_rules(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
        EXPECT_EQ(std::get<std::string>(parsed), message) << text;
    }
    auto syntax = parse_access_rules("default: deny\nrules: [\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(syntax));
    EXPECT_NE(std::get<std::string>(syntax).find("line"), std::string::npos) << std::get<std::string>(syntax);
    // Aliases that expand without end are cut off.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'h'; ++c) bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) +
                                              ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
                                              char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
    const auto deep = parse_access_rules("default: deny\nrules: " + std::string(200, '[') + std::string(200, ']') + "\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(deep));
    EXPECT_EQ(std::get<std::string>(deep), "values nested deeper than 64 levels");
    const auto circular = parse_access_rules("default: deny\nrules: &a [*a]\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(circular));
    auto expanded = parse_access_rules(bomb + "default: deny\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(expanded));
    EXPECT_EQ(std::get<std::string>(expanded), "too many values (aliases expand beyond the limit)");
}

TEST(UserFields, GroupsAndWhatAFieldCanCarry) {
    using nlohmann::json;
    EXPECT_EQ(record_groups(json::parse(R"({"groups":["a","b c"]})")).names, (std::vector<std::string>{"a", "b c"}));
    EXPECT_FALSE(record_groups(json::parse(R"({"username":"x"})")).malformed);
    EXPECT_TRUE(record_groups(json::parse(R"({"groups":"admins"})")).malformed);
    const RecordGroups mixed = record_groups(json::parse(R"({"groups":["a",1]})"));
    EXPECT_TRUE(mixed.malformed);
    EXPECT_TRUE(mixed.names.empty());
    for (std::string_view good : {"alice", "Alice Smith", "ålice", ""}) EXPECT_TRUE(fits_field_value(good)) << good;
    for (std::string_view bad : {"a\r\nX: y", "a\tb", " alice", "alice ", "a\x7f"}) EXPECT_FALSE(fits_field_value(bad)) << bad;
    EXPECT_TRUE(fits_group_list("admins"));
    EXPECT_FALSE(fits_group_list("a,b"));
    EXPECT_FALSE(fits_group_list(""));
}

struct Variables {
    std::map<std::string, std::string> values;
    Environment get() const {
        return [this](const char* name) -> std::optional<std::string> {
            const auto found = values.find(name);
            if (found == values.end()) return std::nullopt;
            return found->second;
        };
    }
};

std::string error_of(const Variables& env) {
    auto read = read_site_access(env.get());
    if (!std::holds_alternative<StartupError>(read)) return "no error";
    std::string text = std::get<StartupError>(read).text;
    for (const auto& cause : std::get<StartupError>(read).causes) text += " / " + cause;
    return text;
}

TEST(SiteAccessSettings, BadValuesEndStartUp) {
    char dir_template[] = "/tmp/site-access-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string rules = dir + "/rules.yml", bad = dir + "/bad.yml", fifo = dir + "/fifo", large = dir + "/large.yml";
    std::ofstream(rules) << "default: allow\n";
    std::ofstream(bad) << "default: deny\nrules:\n  - host: a.example\n";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(large) << "default: allow\n" << std::string(kMaxAccessRulesFile, '#') << "\n";

    EXPECT_FALSE(std::get<SiteAccess>(read_site_access(Variables{}.get())).any());
    EXPECT_FALSE(std::get<SiteAccess>(read_site_access(Variables{{{kLoginUrlVariable, ""}, {kUserHeadersVariable, "0"}}}.get())).any());
    const auto on = std::get<SiteAccess>(read_site_access(
        Variables{{{kLoginUrlVariable, "https://auth.example.com/"}, {kAccessRulesVariable, rules}, {kUserHeadersVariable, "1"}}}.get()));
    EXPECT_TRUE(on.login && on.rules && on.user_headers);

    const std::pair<Variables, std::string> cases[] = {
        {{{{kLoginUrlVariable, "auth.example.com"}}}, "invalid VELLGARD_LOGIN_URL / not an absolute URL"},
        {{{{kLoginUrlVariable, "https://u:secret@auth.example.com/"}}},
         "invalid VELLGARD_LOGIN_URL / the URL must not hold a user or password"},
        {{{{kRedirectDomainsVariable, "example.com"}}}, "VELLGARD_REDIRECT_DOMAINS is set but VELLGARD_LOGIN_URL is not"},
        {{{{kLoginUrlVariable, "https://auth.example.com/"}, {kRedirectDomainsVariable, "a,,b"}}},
         "invalid VELLGARD_REDIRECT_DOMAINS / an empty entry in the list"},
        {{{{kUserHeadersVariable, "yes"}}}, "VELLGARD_USER_HEADERS must be 0 or 1"},
        {{{{kAccessRulesVariable, dir + "/none.yml"}}},
         "cannot read VELLGARD_ACCESS_RULES file " + dir + "/none.yml / No such file or directory (os error 2)"},
        {{{{kAccessRulesVariable, bad}}},
         "invalid VELLGARD_ACCESS_RULES file " + bad + " / rule 1: a rule needs exactly one policy: allow or deny"},
        {{{{kAccessRulesVariable, fifo}}}, "VELLGARD_ACCESS_RULES file " + fifo + " is not a regular file"},
        {{{{kAccessRulesVariable, dir}}}, "cannot read VELLGARD_ACCESS_RULES file " + dir + " / Is a directory (os error 21)"},
        {{{{kAccessRulesVariable, large}}}, "VELLGARD_ACCESS_RULES file " + large + " is too large (more than 1 MiB)"},
    };
    for (const auto& [env, message] : cases) EXPECT_EQ(error_of(env), message);
    for (const std::string& file : {rules, bad, fifo, large}) std::remove(file.c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace vellgard
