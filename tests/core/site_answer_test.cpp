/*
 * Runs session records through decide_session and then apply_site_access, and checks the answer
 * that results: its status, body, user fields and log. decided() chains the two calls under a
 * clock fixed at kNow, on a SiteAccess and a Request built by the helpers. The last test skips
 * sessions and calls shape_refusal on ready-made refusals. WarnedSessions carries over from one
 * decision to the next within a test, so the order of calls matters where a log is expected.
 */
#include "main/site_answer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vellgard {
namespace {

using testing::FixedClock;

constexpr Instant kNow = testing::kDecisionNow;
Auth test_auth() { return testing::decision_auth(); }

// With now at 10:30, the record has been idle for 15 of its 30 minutes and is 2.5 of its 8 hours
// old, so it is live. Both arguments are pasted in as raw JSON: extra must start with its own
// comma, and user may hold JSON escapes.
std::string live_record(const std::string& user, const std::string& extra = "") {
    return R"({"username":")" + user + R"(","valid":true,"atime":"2024-05-01T10:15:00Z","ctime":"2024-05-01T08:00:00Z")" +
           extra + "}";
}

// Empty text leaves the rules unset. Text that does not parse makes std::get throw, so a mistyped
// rule fails the test at once.
SiteAccess site(const std::string& rules_text, bool user_headers = false) {
    SiteAccess access;
    if (!rules_text.empty()) access.rules = std::get<AccessRules>(parse_access_rules(rules_text));
    access.user_headers = user_headers;
    return access;
}

// Brace-initialised in this order throughout, with {} for an absent field. The views do not own
// their text, so it has to outlive the request; the tests pass literals.
struct Request {
    std::vector<std::string_view> accept, proto, host, uri, original_url;
    bool head = false;
    SiteFacts facts() const { return SiteFacts{head, accept, ForwardedFields{proto, host, uri, original_url}}; }
};

// The session is decided first, since apply_site_access edits that decision in place. The key
// tells sessions apart in warned.
Decision decided(const SiteAccess& access, const std::string& value, const Request& request, WarnedSessions& warned,
                 std::string_view key = "k1") {
    const FixedClock clock(kNow);
    Decision decision = decide_session(value, test_auth(), clock);
    apply_site_access(access, plan_site(access, request.facts()), key, warned, decision);
    return decision;
}

using Fields = std::vector<std::pair<std::string_view, std::string>>;

TEST(SiteAnswer, RulesRefuseWith403AndUserFieldsFollowTheToken) {
    const SiteAccess access = site("default: deny\nrules:\n  - host: wiki.example.com\n    allow: {groups: [staff]}\n", true);
    const Request wiki{{}, {"https"}, {"wiki.example.com"}, {"/"}, {}};
    WarnedSessions warned;

    // The space in "x y" is kept, because only the comma separates groups in Remote-Groups.
    const Decision in = decided(access, live_record("alice", R"(,"groups":["staff","x y"])"), wiki, warned);
    EXPECT_EQ(in.answer.status, 200);
    EXPECT_FALSE(in.answer.authorization.empty());
    EXPECT_EQ(in.answer.fields, (Fields{{"Remote-User", "alice"}, {"Remote-Groups", "staff,x y"}}));

    // Bob's session is just as live but has no groups, so the refusal comes from the rules: 403,
    // with the token and user fields gone.
    const Decision out = decided(access, live_record("bob"), wiki, warned);
    EXPECT_EQ(out.answer.status, 403);
    EXPECT_EQ(out.answer.body, "Forbidden");
    EXPECT_TRUE(out.answer.authorization.empty());
    EXPECT_TRUE(out.answer.fields.empty());
    EXPECT_EQ(out.answer.outcome, AuthOutcome::Forbidden);
    EXPECT_FALSE(out.accepted());  // so no refresh

    // No host under rules that need one: refused.
    EXPECT_EQ(decided(access, live_record("alice", R"(,"groups":["staff"])"), Request{}, warned).answer.status, 403);

    // A session refused before the rules keeps its answer.
    const Decision expired = decided(access, R"({"username":"alice","valid":true,"atime":"2024-05-01T09:00:00Z","ctime":"2024-05-01T08:00:00Z"})", wiki, warned);
    // Idle for 90 minutes against a limit of 30, while its age of 2.5 hours is within bounds.
    EXPECT_EQ(expired.answer.status, 401);
    EXPECT_EQ(expired.answer.body, "Expired session");
}

TEST(SiteAnswer, NamesThatCannotTravelInAFieldAreRefused) {
    const SiteAccess access = site("", true);
    WarnedSessions warned;
    // A comma inside one name would read as two groups. In the second record \r\n are JSON escapes
    // that become a real line break only once parsed.
    for (const std::string& extra : {std::string(R"(,"groups":["a,b"])"), std::string(R"(,"groups":["a\r\nX-Evil: 1"])")}) {
        const Decision d = decided(access, live_record("alice", extra), Request{}, warned);
        EXPECT_EQ(d.answer.status, 401) << extra;
        EXPECT_EQ(d.answer.outcome, AuthOutcome::Malformed);
        ASSERT_TRUE(d.log);
        EXPECT_EQ(d.log->message, "Username or groups cannot be carried in a header field");
    }
    // The record holds the JSON escape for control character 7, so user names are checked as well
    // as groups.
    EXPECT_EQ(decided(access, live_record("al\\u0007ice"), Request{}, warned).answer.status, 401);
    // Without the user fields the same names pass: they are never sent.
    EXPECT_EQ(decided(site("default: allow\n"), live_record("alice", R"(,"groups":["a,b"])"), Request{}, warned).answer.status, 200);
    // A session without groups gets an empty Remote-Groups, so that a proxy replaces a client's own.
    EXPECT_EQ(decided(access, live_record("bob"), Request{}, warned).answer.fields,
              (Fields{{"Remote-User", "bob"}, {"Remote-Groups", ""}}));
}

TEST(SiteAnswer, MalformedGroupsCountAsNoneAndAreLoggedOncePerSession) {
    const SiteAccess access = site("default: deny\nrules:\n  - host: a.example\n    allow: {users: [alice], groups: [admins]}\n");
    const Request request{{}, {"https"}, {"a.example"}, {"/"}, {}};
    WarnedSessions warned;
    // Groups is a string here, not an array. Alice still gets in through the users list, as a
    // match in either list is enough.
    const std::string value = live_record("alice", R"(,"groups":"admins")");
    const Decision first = decided(access, value, request, warned, "k1");
    EXPECT_EQ(first.answer.status, 200);
    ASSERT_TRUE(first.log);
    EXPECT_EQ(first.log->level, logging::Level::Warn);
    EXPECT_FALSE(decided(access, value, request, warned, "k1").log);
    EXPECT_TRUE(decided(access, value, request, warned, "k2").log);
    // The malformed groups grant nothing.
    EXPECT_EQ(decided(access, live_record("bob", R"(,"groups":{"x":"admins"})"), request, warned, "k3").answer.status, 403);
}

TEST(SiteAnswer, BrowsersAreSentToTheLoginPage) {
    SiteAccess access;
    access.login = std::get<LoginRedirect>(parse_login_url("https://auth.example.com/login"));
    ASSERT_FALSE(add_redirect_domains(*access.login, "example.com"));
    const std::string_view html = "text/html,*/*;q=0.8";
    // An address outside example.com still redirects, but without rd; no address at all leaves the
    // answer alone. When only the original URL is given, the status stays 401 and Location is
    // added. JSON clients and HEAD requests get neither.
    const struct {
        Request request;
        unsigned status;
        std::string location;
    } cases[] = {
        {{{html}, {"https"}, {"app.example.com"}, {"/x?y=1"}, {}}, 302,
         "https://auth.example.com/login?rd=https%3A%2F%2Fapp.example.com%2Fx%3Fy%3D1"},
        {{{html}, {"https"}, {"evil.net"}, {"/"}, {}}, 302, "https://auth.example.com/login"},
        {{{html}, {}, {}, {}, {"https://app.example.com/x"}}, 401,
         "https://auth.example.com/login?rd=https%3A%2F%2Fapp.example.com%2Fx"},
        {{{"application/json"}, {"https"}, {"app.example.com"}, {"/"}, {}}, 401, ""},
        {{{html}, {"https"}, {"app.example.com"}, {"/"}, {}, true}, 401, ""},
        {{{html}, {}, {}, {}, {}}, 401, ""},
    };
    for (const auto& c : cases) {
        // Built anew for each case, because shape_refusal changes it in place.
        Answer answer{401, {}, "Expired session", AuthOutcome::Expired};
        shape_refusal(plan_site(access, c.request.facts()), answer);
        EXPECT_EQ(answer.status, c.status) << c.location;
        EXPECT_EQ(answer.body, c.status == 302 ? "" : "Expired session");
        const Fields expected = c.location.empty() ? Fields{} : Fields{{"Location", c.location}};
        EXPECT_EQ(answer.fields, expected);
    }
    // Only refusals are redirected.
    Answer forbidden{403, {}, "Forbidden", AuthOutcome::Forbidden};
    // The first case turns a 401 into a 302, so only the 403 can be what holds the redirect back
    // here.
    shape_refusal(plan_site(access, cases[0].request.facts()), forbidden);
    EXPECT_EQ(forbidden.status, 403);
    // Without the setting nothing changes.
    Answer plain{401, {}, {}, AuthOutcome::NoCookie};
    shape_refusal(plan_site(SiteAccess{}, cases[0].request.facts()), plain);
    EXPECT_EQ(plain.status, 401);
    EXPECT_TRUE(plain.fields.empty());
}

}  // namespace
}  // namespace vellgard
