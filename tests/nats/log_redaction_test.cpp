// Session keys masked in texts from the NATS server and client.
#include <string>

#include <gtest/gtest.h>

#include "nats/log_redaction.hpp"

namespace vellgard {
namespace {

// A subject's bucket name stays readable, and all that follows it up to a quote, a space or the
// end of the text becomes one "*". Keys may hold dots, slashes and equals signs, so "a.b" has to
// vanish whole, not just its first token.
TEST(LogRedaction, ReplacesTheKeyOfEveryBucketSubject) {
    struct Case {
        std::string text;
        std::string redacted;
    };
    // Also covered: two subjects in one text, and prefixes without a key, which stay as they are.
    const Case cases[] = {
        {R"(Permissions Violation for Publish to "$KV.sessions.s3cr3t-id/x=")",
         R"(Permissions Violation for Publish to "$KV.sessions.*")"},
        {R"(Permissions Violation for Publish to "$JS.API.DIRECT.GET.KV_sessions.$KV.sessions.a.b")",
         R"(Permissions Violation for Publish to "$JS.API.DIRECT.GET.KV_sessions.$KV.sessions.*")"},
        {"to '$KV.other.k1' and $KV.sessions.k2 then", "to '$KV.other.*' and $KV.sessions.* then"},
        {"ends in $KV.sessions.k", "ends in $KV.sessions.*"},
        {R"(Permissions Violation for Subscription to "_INBOX.abc.*")",
         R"(Permissions Violation for Subscription to "_INBOX.abc.*")"},
        {"$KV.sessions.", "$KV.sessions."},
        {"$KV.sessions", "$KV.sessions"},
        {"$KV.", "$KV."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_session_keys(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace vellgard
